// Keyboard rules of the page's modal dialogs: the keyboard stays inside the topmost one (Tab and
// Shift+Tab go round its controls, focus that wanders out is brought back), Escape takes its
// least destructive way out, and when it closes, focus returns to where it was before.
//
// Dialogs can stand over each other (the tour lies above the other dialogs); the topmost is the
// one of the highest layer, and of those the one opened last.

import { useEffect, useRef } from "preact/hooks";

/** Matches the stacking of the style sheet: dialogs at 100, the tour at 200. */
export type ModalLayer = 100 | 200;

interface OpenModal {
  element: HTMLElement;
  layer: ModalLayer;
  order: number;
}

const open: OpenModal[] = [];
let opened = 0;

function topmost(): OpenModal | undefined {
  let top: OpenModal | undefined;
  for (const modal of open) {
    if (!top || modal.layer > top.layer || (modal.layer === top.layer && modal.order > top.order)) top = modal;
  }
  return top;
}

const FOCUSABLE = "button, [href], input, select, textarea, [tabindex]:not([tabindex='-1'])";

function focusables(element: HTMLElement): HTMLElement[] {
  return [...element.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) => !(el as HTMLButtonElement).disabled && el.getClientRects().length > 0,
  );
}

/** The element that Tab (or Shift+Tab) moves to from `from`, going round inside `items`. */
export function wrapTarget<T>(items: readonly T[], from: T | null, backwards: boolean): T | null {
  if (items.length === 0) return null;
  const at = from === null ? -1 : items.indexOf(from);
  if (at < 0) return backwards ? items[items.length - 1] : items[0];
  const next = backwards ? at - 1 : at + 1;
  return items[(next + items.length) % items.length];
}

/** Where the keyboard starts in a dialog: the control marked `data-autofocus` (its least
 *  destructive button), else its first control, else the dialog itself. */
function firstStop(element: HTMLElement): HTMLElement {
  return element.querySelector<HTMLElement>("[data-autofocus]") ?? focusables(element)[0] ?? element;
}

/** Makes the element behind the returned ref a modal dialog while the component is mounted.
 *  `onEscape` is the dialog's way out by key (its cancel or keep button). The element should
 *  take focus itself (tabIndex -1) for a dialog without controls. */
export function useModal<T extends HTMLElement>(layer: ModalLayer, onEscape: () => void) {
  const ref = useRef<T>(null);
  const escape = useRef(onEscape);
  escape.current = onEscape;

  useEffect(() => {
    const element = ref.current;
    if (!element) return;
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const self: OpenModal = { element, layer, order: ++opened };
    open.push(self);

    const onKeyDown = (event: KeyboardEvent) => {
      if (topmost() !== self) return;
      if (event.key === "Escape") {
        event.preventDefault();
        event.stopPropagation();
        escape.current();
        return;
      }
      if (event.key !== "Tab") return;
      const items = focusables(element);
      const from = document.activeElement instanceof HTMLElement ? document.activeElement : null;
      const target = wrapTarget(items, from, event.shiftKey);
      event.preventDefault();
      (target ?? element).focus();
    };
    const onFocusIn = (event: FocusEvent) => {
      if (topmost() !== self || !(event.target instanceof Node) || element.contains(event.target)) return;
      firstStop(element).focus();
    };
    document.addEventListener("keydown", onKeyDown, true);
    document.addEventListener("focusin", onFocusIn);
    if (topmost() === self) firstStop(element).focus();

    return () => {
      document.removeEventListener("keydown", onKeyDown, true);
      document.removeEventListener("focusin", onFocusIn);
      open.splice(open.indexOf(self), 1);
      const next = topmost();
      if (next) {
        if (!next.element.contains(document.activeElement)) firstStop(next.element).focus();
      } else if (before?.isConnected) {
        before.focus();
      }
    };
  }, []);

  return ref;
}
