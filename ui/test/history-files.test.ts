import { test } from "node:test";
import assert from "node:assert/strict";
import type { ManifestFileEntry } from "../src/client/types";
import {
  FILE_LIST_ROWS,
  FILE_PAGE_SIZE,
  FILE_ROW_HEIGHT,
  FilePages,
  listHeight,
  pagesOf,
  rowsInView,
} from "../src/views/history/file-pages";

function entry(index: number): ManifestFileEntry {
  return {
    source: `/card/IMG_${index}.JPG`,
    destination: `2024/IMG_${index}.JPG`,
    blake3_hash: "ab",
    size_bytes: index,
    verified: true,
  };
}

/** A native side that answers only when the test says so. */
class FakeFiles {
  readonly asked: Array<{ first: number; count: number; answer: () => void; refuse: (error: string) => void }> = [];

  constructor(private readonly total: number) {}

  fetch = (first: number, count: number): Promise<ManifestFileEntry[]> =>
    new Promise((resolve, reject) => {
      const entries: ManifestFileEntry[] = [];
      for (let i = first; i < Math.min(first + count, this.total); i++) entries.push(entry(i));
      this.asked.push({ first, count, answer: () => resolve(entries), refuse: (error) => reject(error) });
    });

  answerAll(): void {
    for (const call of this.asked.splice(0)) call.answer();
  }
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

test("the rows drawn: those in view and twenty on each side, never past the list", () => {
  const view = FILE_LIST_ROWS * FILE_ROW_HEIGHT;
  const cases: Array<[scrollTop: number, total: number, first: number, end: number]> = [
    [0, 100_000, 0, FILE_LIST_ROWS + 20],
    [0, 3, 0, 3],
    [0, 0, 0, 0],
    [50_000 * FILE_ROW_HEIGHT, 100_000, 49_980, 50_000 + FILE_LIST_ROWS + 20],
    [(100_000 - FILE_LIST_ROWS) * FILE_ROW_HEIGHT, 100_000, 100_000 - FILE_LIST_ROWS - 20, 100_000],
    [10.5, 100_000, 0, FILE_LIST_ROWS + 21],
  ];
  for (const [scrollTop, total, first, end] of cases) {
    assert.deepEqual(rowsInView(scrollTop, view, total), { first, end }, `${scrollTop} of ${total}`);
  }
  assert.equal(listHeight(3), 3 * FILE_ROW_HEIGHT);
  assert.equal(listHeight(100_000), view);
  assert.deepEqual(pagesOf({ first: 0, end: 0 }), []);
  assert.deepEqual(pagesOf({ first: 0, end: 34 }), [0]);
  assert.deepEqual(pagesOf({ first: FILE_PAGE_SIZE - 1, end: FILE_PAGE_SIZE + 1 }), [0, 1]);
  assert.deepEqual(pagesOf({ first: 49_980, end: 50_034 }), [249, 250]);
});

test("opening a list of 100,000 files fetches one page; a row shows once its page is here", async () => {
  const files = new FakeFiles(100_000);
  let changes = 0;
  const pages = new FilePages(files.fetch, () => changes++);
  const opened = rowsInView(0, listHeight(100_000), 100_000);
  pages.want(opened);
  pages.want(opened);  // drawn again before the answer: nothing asked twice
  assert.deepEqual(
    files.asked.map(({ first, count }) => [first, count]),
    [[0, FILE_PAGE_SIZE]],
  );
  assert.equal(pages.row(0), undefined);
  files.answerAll();
  await settle();
  assert.equal(changes, 1);
  assert.deepEqual(pages.row(33), entry(33));
  assert.equal(pages.row(FILE_PAGE_SIZE), undefined);
  pages.want(opened);
  assert.equal(files.asked.length, 0, "a page held is not fetched again");
});

test("scrolling through every file keeps a bounded number of pages, letting the farthest go", async () => {
  const total = 100_000;
  const files = new FakeFiles(total);
  const pages = new FilePages(files.fetch, () => {});
  const height = listHeight(total);
  for (let top = 0; top < total * FILE_ROW_HEIGHT; top += height) {
    pages.want(rowsInView(top, height, total));
    files.answerAll();
    await settle();
    assert.ok(pages.held <= 20, `${pages.held} pages held at ${top}`);
  }
  assert.deepEqual(pages.row(total - 1), entry(total - 1));
  assert.equal(pages.row(0), undefined, "the first page, farthest from the end, was let go");
  pages.want(rowsInView(0, height, total));
  assert.deepEqual(
    files.asked.map(({ first }) => first),
    [0],
    "scrolling back fetches it again",
  );
});

test("a refused page shows its reason and nothing more is asked; a closed list drops late answers", async () => {
  const files = new FakeFiles(1000);
  const pages = new FilePages(files.fetch, () => {});
  pages.want({ first: 0, end: 10 });
  files.asked.splice(0)[0].refuse("No import session begins at byte 7 of /d/.quarvelline-manifest.jsonl");
  await settle();
  assert.equal(pages.error, "No import session begins at byte 7 of /d/.quarvelline-manifest.jsonl");
  pages.want({ first: 300, end: 310 });
  assert.equal(files.asked.length, 0);

  const closed = new FilePages(files.fetch, () => assert.fail("no change after the list is closed"));
  closed.want({ first: 0, end: 10 });
  closed.dispose();
  files.answerAll();
  await settle();
  assert.equal(closed.row(0), undefined);
  assert.equal(closed.held, 0);
});
