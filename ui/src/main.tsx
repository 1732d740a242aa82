import { render } from "preact";
import { Shell } from "./shell/shell";
import "./styles/index.css";

const root = document.getElementById("root");
if (root) render(<Shell />, root);
