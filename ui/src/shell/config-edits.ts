// Read-modify-write edits that the shell makes on a freshly read configuration.

import type { AppConfig } from "../client/types";

/** The configuration with one more allowed card at the end, or null when a card with exactly
 *  this serial is already allowed. The auto-import mode is left as it is. */
export function withAllowedCard(config: AppConfig, volumeSerial: string, label: string): AppConfig | null {
  if (config.allowed_cards.some((card) => card.volume_serial === volumeSerial)) return null;
  return { ...config, allowed_cards: [...config.allowed_cards, { volume_serial: volumeSerial, label }] };
}

/** The configuration with the tour marked completed, or null when it already is. */
export function withOnboardingCompleted(config: AppConfig): AppConfig | null {
  if (config.general.onboarding_completed) return null;
  return { ...config, general: { ...config.general, onboarding_completed: true } };
}
