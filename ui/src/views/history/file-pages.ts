// One session's file list as History shows it. An import can list a hundred thousand files:
// only the rows in view (and some on either side) are drawn, and their entries are fetched
// from the native side a page at a time as they come into view. A bounded number of pages is
// kept; those farthest from the view are let go first. Framework-free.

import type { ManifestFileEntry } from "../../client/types";

/** Entries fetched at a time. */
export const FILE_PAGE_SIZE = 200;
/** The height of one row in pixels: `.session-file` in history.css. */
export const FILE_ROW_HEIGHT = 22;
/** Rows the list shows before it scrolls. */
export const FILE_LIST_ROWS = 14;
/** Rows drawn beyond each edge of the view, so a short scroll never shows a gap. */
const OVERSCAN_ROWS = 20;
/** Pages kept at most (4,000 entries). */
const MAX_HELD_PAGES = 20;

/** Rows `first` to `end - 1`. */
export interface RowRange {
  first: number;
  end: number;
}

/** The height of the list's box: every row, up to FILE_LIST_ROWS of them. */
export function listHeight(total: number): number {
  return Math.min(total, FILE_LIST_ROWS) * FILE_ROW_HEIGHT;
}

/** The rows to draw at a scroll position of a box `height` pixels high. */
export function rowsInView(scrollTop: number, height: number, total: number): RowRange {
  const first = Math.max(0, Math.floor(scrollTop / FILE_ROW_HEIGHT) - OVERSCAN_ROWS);
  const end = Math.min(total, Math.ceil((scrollTop + height) / FILE_ROW_HEIGHT) + OVERSCAN_ROWS);
  return { first: Math.min(first, end), end };
}

/** The pages holding rows `first` to `end - 1`. */
export function pagesOf(range: RowRange): number[] {
  const pages: number[] = [];
  if (range.end <= range.first) return pages;
  const last = Math.floor((range.end - 1) / FILE_PAGE_SIZE);
  for (let page = Math.floor(range.first / FILE_PAGE_SIZE); page <= last; page++) pages.push(page);
  return pages;
}

export type FetchFiles = (first: number, count: number) => Promise<ManifestFileEntry[]>;

export class FilePages {
  private readonly pages = new Map<number, readonly ManifestFileEntry[]>();
  private readonly pending = new Set<number>();
  private wanted: RowRange = { first: 0, end: 0 };
  private disposed = false;
  /** Why a page could not be fetched; no page is asked for after that. */
  error: string | null = null;

  /** `changed` is called when a page or an error has arrived. */
  constructor(
    private readonly fetch: FetchFiles,
    private readonly changed: () => void,
  ) {}

  /** The entry of a row; undefined while its page is not here. */
  row(index: number): ManifestFileEntry | undefined {
    return this.pages.get(Math.floor(index / FILE_PAGE_SIZE))?.[index % FILE_PAGE_SIZE];
  }

  /** Asks for the pages of the rows in view that are neither here nor on their way. */
  want(range: RowRange): void {
    this.wanted = range;
    if (this.error !== null || this.disposed) return;
    for (const page of pagesOf(range)) {
      if (this.pages.has(page) || this.pending.has(page)) continue;
      this.pending.add(page);
      this.fetch(page * FILE_PAGE_SIZE, FILE_PAGE_SIZE).then(
        (entries) => this.arrived(page, entries),
        (error: unknown) => this.failed(page, error),
      );
    }
  }

  /** The list is gone: answers still on their way are dropped, and the pages let go. */
  dispose(): void {
    this.disposed = true;
    this.pages.clear();
  }

  /** Pages held now. */
  get held(): number {
    return this.pages.size;
  }

  private arrived(page: number, entries: ManifestFileEntry[]): void {
    this.pending.delete(page);
    if (this.disposed) return;
    this.pages.set(page, entries);
    this.letGoFarthest();
    this.changed();
  }

  private failed(page: number, error: unknown): void {
    this.pending.delete(page);
    if (this.disposed) return;
    this.error = String(error);
    this.changed();
  }

  private letGoFarthest(): void {
    const middle = (this.wanted.first + this.wanted.end) / 2 / FILE_PAGE_SIZE;
    while (this.pages.size > MAX_HELD_PAGES) {
      let farthest = -1;
      for (const page of this.pages.keys()) {
        if (farthest < 0 || Math.abs(page - middle) > Math.abs(farthest - middle)) farthest = page;
      }
      this.pages.delete(farthest);
    }
  }
}
