// First-run tour. Not built yet: it shows nothing.

import type { ViewKey } from "../../shell/views";

export interface OnboardingTourProps {
  open: boolean;
  /** Shows the view a step explains, past the unsaved-changes guard. */
  onViewChange: (view: ViewKey) => void;
  /** "Skip" and "Finish" both report true. */
  onClose: (completed: boolean) => void;
}

export function OnboardingTour(_props: OnboardingTourProps) {
  return null;
}
