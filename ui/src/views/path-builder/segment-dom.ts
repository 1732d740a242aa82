// The segment editor's content: text nodes and token pills, read back into template text.
// Pills are built with DOM calls only; names and text never pass through markup.

import { tokenLabel, type TemplatePart } from "./template-rules";

const ELEMENT_NODE = 1;
const TEXT_NODE = 3;

export const PILL_CLASS = "tpl-pill";
export const PILL_ATTR = "data-tpl-var";

type SerialNode = Pick<Node, "nodeType" | "textContent"> & { getAttribute?: (name: string) => string | null };

/** Template text of an editor's children: text as it is, a pill as its name in braces, any other
 *  element as its text. */
export function serializeNodes(nodes: Iterable<SerialNode>): string {
  let out = "";
  for (const node of nodes) {
    if (node.nodeType === TEXT_NODE) {
      out += node.textContent ?? "";
    } else if (node.nodeType === ELEMENT_NODE) {
      const name = node.getAttribute?.(PILL_ATTR) ?? null;
      out += name === null ? (node.textContent ?? "") : `{${name}}`;
    }
  }
  return out;
}

export function serializeSegment(editor: Node): string {
  return serializeNodes(Array.from(editor.childNodes) as SerialNode[]);
}

export function createPill(doc: Document, name: string): HTMLElement {
  const pill = doc.createElement("span");
  pill.className = PILL_CLASS;
  pill.contentEditable = "false";
  pill.draggable = true;
  pill.setAttribute(PILL_ATTR, name);
  pill.textContent = tokenLabel(name);
  return pill;
}

/** Text parts as text nodes (empty ones skipped), token parts as pills. */
export function partsToNodes(doc: Document, parts: readonly TemplatePart[]): Node[] {
  const nodes: Node[] = [];
  for (const part of parts) {
    if (part.type === "var") nodes.push(createPill(doc, part.name));
    else if (part.value !== "") nodes.push(doc.createTextNode(part.value));
  }
  return nodes;
}

/** Rebuilds an editor's content from a segment text; an empty segment keeps one empty text node. */
export function renderSegment(editor: HTMLElement, parts: readonly TemplatePart[]): void {
  const doc = editor.ownerDocument;
  const nodes = partsToNodes(doc, parts);
  if (nodes.length === 0) nodes.push(doc.createTextNode(""));
  editor.replaceChildren(...nodes);
}

export function isPill(node: Node | null): node is HTMLElement {
  return node !== null && node.nodeType === ELEMENT_NODE && (node as Element).hasAttribute(PILL_ATTR);
}

/** The pill among the editor's children that holds a node, if any. */
export function pillHolding(editor: Node, node: Node): HTMLElement | null {
  let current: Node | null = node;
  while (current && current.parentNode !== editor) current = current.parentNode;
  return current && isPill(current) ? current : null;
}

export function rangeInside(editor: Node, range: Range | null | undefined): range is Range {
  return !!range && editor.contains(range.startContainer) && editor.contains(range.endContainer);
}

/** The current selection's range when it lies inside the editor. */
export function selectionInside(editor: Node): Range | null {
  const selection = editor.ownerDocument?.getSelection();
  if (!selection || selection.rangeCount === 0) return null;
  const range = selection.getRangeAt(0);
  return rangeInside(editor, range) ? range : null;
}

export function endOf(editor: Node): Range {
  const range = editor.ownerDocument!.createRange();
  range.selectNodeContents(editor);
  range.collapse(false);
  return range;
}

interface CaretPosition {
  offsetNode: Node;
  offset: number;
}
type CaretDocument = Document & {
  caretPositionFromPoint?: (x: number, y: number) => CaretPosition | null;
  caretRangeFromPoint?: (x: number, y: number) => Range | null;
};

/** The caret place under a point inside the editor, else the end of its content. */
export function caretRangeAt(editor: Node, x: number, y: number): Range {
  const doc = editor.ownerDocument as CaretDocument;
  const position = doc.caretPositionFromPoint?.(x, y);
  if (position && editor.contains(position.offsetNode)) {
    const range = doc.createRange();
    range.setStart(position.offsetNode, position.offset);
    range.collapse(true);
    return range;
  }
  const range = doc.caretRangeFromPoint?.(x, y);
  if (range && rangeInside(editor, range)) return range;
  return endOf(editor);
}

/** Moves a place that falls inside a pill to just after that pill, so that content put there
 *  stays one of the editor's own children. */
export function outsidePills(editor: Node, range: Range): Range {
  const pill = pillHolding(editor, range.startContainer);
  if (!pill) return range;
  const after = editor.ownerDocument!.createRange();
  after.setStartAfter(pill);
  after.collapse(true);
  return after;
}

/** Replaces the place's content by the nodes and puts the caret after the last of them. */
export function putAt(range: Range, nodes: readonly Node[]): void {
  range.deleteContents();
  const last = nodes[nodes.length - 1];
  if (!last) return;
  const fragment = range.startContainer.ownerDocument!.createDocumentFragment();
  fragment.append(...nodes);
  range.insertNode(fragment);
  const selection = range.startContainer.ownerDocument?.getSelection();
  const caret = last.ownerDocument!.createRange();
  caret.setStartAfter(last);
  caret.collapse(true);
  selection?.removeAllRanges();
  selection?.addRange(caret);
}
