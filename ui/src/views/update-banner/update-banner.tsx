// Update banner. Not built yet: it shows nothing.

export function UpdateBanner() {
  return null;
}
