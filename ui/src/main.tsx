import { render } from "preact";
import "./styles/index.css";

const root = document.getElementById("root");
if (root) render(null, root);
