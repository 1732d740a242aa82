// Organize view. Not built yet.

export interface OrganizePanelProps {
  /** Opens Settings on its Organize tab. */
  onGoToOrganizeConfig: () => void;
}

export function OrganizePanel(_props: OrganizePanelProps) {
  return <div class="organize-panel" />;
}
