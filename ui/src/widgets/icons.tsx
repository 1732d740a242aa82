// Small line icons drawn in the current text colour. They ship with the page, so they look the
// same on every desktop, with or without an emoji font. Decorative: hidden from assistive
// technology, and the text beside each one says what it means.

import type { ComponentChildren } from "preact";

export type IconName = "camera" | "drive" | "folder" | "file" | "check" | "cross" | "chevron-right" | "chevron-down";

// Functions, so every icon gets vnodes of its own.
const SHAPES: Readonly<Record<IconName, () => ComponentChildren>> = {
  camera: () => (
    <>
      <path d="M1.75 5.25h2.75l1.25-2h4.5l1.25 2h2.75v8H1.75z" />
      <circle cx="8" cy="9" r="2.25" />
    </>
  ),
  drive: () => (
    <>
      <rect x="1.75" y="4.75" width="12.5" height="6.5" rx="1.5" />
      <path d="M4.5 8h3.5M11 8h.5" />
    </>
  ),
  folder: () => <path d="M1.75 3.75h4.5l1.5 1.5h6.5v7.5H1.75z" />,
  file: () => (
    <>
      <path d="M3.75 1.75h5l3.5 3.5v9h-8.5z" />
      <path d="M8.75 1.75v3.5h3.5" />
    </>
  ),
  check: () => <path d="M3 8.5l3.25 3.25L13 5" />,
  cross: () => <path d="M4.25 4.25l7.5 7.5M11.75 4.25l-7.5 7.5" />,
  "chevron-right": () => <path d="M6 3.5L10.5 8 6 12.5" />,
  "chevron-down": () => <path d="M3.5 6L8 10.5 12.5 6" />,
};

export function Icon({ name }: { name: IconName }) {
  return (
    <svg
      class={`icon icon-${name}`}
      viewBox="0 0 16 16"
      width="16"
      height="16"
      fill="none"
      stroke="currentColor"
      stroke-width="1.5"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {SHAPES[name]()}
    </svg>
  );
}
