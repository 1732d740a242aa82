import { render } from "preact";
import { notifyPainted } from "./client/client";
import { Shell } from "./shell/shell";
import "./styles/index.css";

const root = document.getElementById("root");
if (root) {
  render(<Shell />, root);
  // A second frame begins only once the first, which holds the shell, has been painted.
  requestAnimationFrame(() => requestAnimationFrame(notifyPainted));
}
