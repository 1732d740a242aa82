// First-run tour: a modal card of eight steps over the application. Most steps show the view
// they describe behind the card. It closes by "Skip", "Finish" or Escape (as "Skip"), each
// reported as completed; the keyboard stays on the card while it is open.

import { useSignal } from "@preact/signals";
import { useModal } from "../../widgets/modal";
import type { ViewKey } from "../navigation";
import { FIRST_STEP, moveTour, nextLabel, stepIndicator, TOUR_STEPS, type TourAction } from "./tour-steps";

export interface OnboardingTourProps {
  open: boolean;
  /** Shows the view a step explains, past the unsaved-changes guard. */
  onViewChange: (view: ViewKey) => void;
  /** "Skip" and "Finish" both report true. */
  onClose: (completed: boolean) => void;
}

export function OnboardingTour({ open, onViewChange, onClose }: OnboardingTourProps) {
  // The card exists only while the tour is open, so each opening starts afresh on the first step.
  return open ? <TourCard onViewChange={onViewChange} onClose={onClose} /> : null;
}

function TourCard({ onViewChange, onClose }: Omit<OnboardingTourProps, "open">) {
  const current = useSignal(FIRST_STEP);

  const act = (action: TourAction) => {
    const move = moveTour(current.value, action);
    if (move.type === "close") {
      onClose(true);
      return;
    }
    current.value = move.step;
    if (move.view) onViewChange(move.view);
  };

  const ref = useModal<HTMLDivElement>(200, () => act({ type: "skip" }));
  const index = current.value;
  const step = TOUR_STEPS[index];

  return (
    <div
      class="onboarding-overlay"
      role="dialog"
      aria-modal="true"
      aria-labelledby="onboarding-title"
      tabIndex={-1}
      ref={ref}
    >
      <div class="onboarding-card">
        <button type="button" class="onboarding-skip" aria-label="Skip tour" onClick={() => act({ type: "skip" })}>
          Skip
        </button>
        <div class="onboarding-step-indicator" aria-hidden="true">
          {stepIndicator(index)}
        </div>
        <h2 class="onboarding-title" id="onboarding-title">
          {step.title}
        </h2>
        <div class="onboarding-body">
          {step.paragraphs.map((text) => (
            <p key={text}>{text}</p>
          ))}
        </div>
        <div class="onboarding-dots" aria-hidden="true">
          {TOUR_STEPS.map((_, n) => (
            <button
              key={n}
              type="button"
              class={n === index ? "onboarding-dot active" : "onboarding-dot"}
              aria-label={`Go to step ${n + 1}`}
              onClick={() => act({ type: "goTo", step: n })}
            />
          ))}
        </div>
        <div class="onboarding-actions">
          <button
            type="button"
            class="onboarding-back"
            disabled={index === FIRST_STEP}
            onClick={() => act({ type: "back" })}
          >
            Back
          </button>
          <button type="button" class="onboarding-next" data-autofocus onClick={() => act({ type: "next" })}>
            {nextLabel(index)}
          </button>
        </div>
      </div>
    </div>
  );
}
