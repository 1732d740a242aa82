import { test } from "node:test";
import assert from "node:assert/strict";
import {
  FIRST_STEP,
  LAST_STEP,
  moveTour,
  nextLabel,
  stepIndicator,
  TOUR_STEPS,
  type TourAction,
  type TourMove,
} from "../src/views/onboarding/tour-steps";

test("eight steps; the views behind them in order, none behind the first and the last", () => {
  assert.equal(TOUR_STEPS.length, 8);
  assert.deepEqual(
    TOUR_STEPS.map((step) => step.view),
    [null, "dashboard", "config", "config", "log", "history", "organize", null],
  );
  for (const step of TOUR_STEPS) assert.equal(step.paragraphs.length, 2, step.title);
  assert.equal(TOUR_STEPS[0].title, "Welcome to Quarvelline");
  assert.equal(TOUR_STEPS[LAST_STEP].paragraphs[1], "You can re-run this tour any time from Settings → General.");
});

test("moves of the buttons from each kind of step", () => {
  const cases: Array<[string, number, TourAction, TourMove]> = [
    ["Next from the first step shows the Dashboard", 0, { type: "next" }, { type: "show", step: 1, view: "dashboard" }],
    ["Back from the second returns to the first and leaves the view", 1, { type: "back" }, { type: "show", step: 0, view: null }],
    ["Back on the first step stays there", 0, { type: "back" }, { type: "show", step: 0, view: null }],
    ["step 7 to step 8 leaves Organize shown", 6, { type: "next" }, { type: "show", step: 7, view: null }],
    ["Finish on the last step closes", LAST_STEP, { type: "next" }, { type: "close" }],
    ["Skip closes from the first step", 0, { type: "skip" }, { type: "close" }],
    ["Skip closes from the middle", 4, { type: "skip" }, { type: "close" }],
    ["the fifth dot from the first step shows Activity", 0, { type: "goTo", step: 4 }, { type: "show", step: 4, view: "log" }],
    ["a dot on the current step shows it again", 2, { type: "goTo", step: 2 }, { type: "show", step: 2, view: "config" }],
    ["a step past the last is held at the last", 0, { type: "goTo", step: 99 }, { type: "show", step: LAST_STEP, view: null }],
    ["a step before the first is held at the first", 3, { type: "goTo", step: -2 }, { type: "show", step: 0, view: null }],
  ];
  for (const [name, from, action, expected] of cases) assert.deepEqual(moveTour(from, action), expected, name);
});

test("indicator counts from 1 of 8; the next button reads Finish only on the last step", () => {
  assert.equal(stepIndicator(FIRST_STEP), "Step 1 of 8");
  assert.equal(stepIndicator(4), "Step 5 of 8");
  assert.equal(stepIndicator(LAST_STEP), "Step 8 of 8");
  assert.deepEqual(
    TOUR_STEPS.map((_, step) => nextLabel(step)),
    ["Next", "Next", "Next", "Next", "Next", "Next", "Next", "Finish"],
  );
});
