// Dashboard: the device list above the import status list. Not built yet: the two components
// are empty.

export interface DashboardProps {
  /** Starts an import of the drive at this mount point. */
  onImport: (mountPoint: string) => void;
  /** Puts a card on the auto-import allow list; settles once the attempt is over. */
  onAddToAllowList: (volumeSerial: string, label: string) => Promise<void>;
}

export function Dashboard(_props: DashboardProps) {
  return (
    <>
      <div class="device-list" />
      <div class="status-bar-container" />
    </>
  );
}
