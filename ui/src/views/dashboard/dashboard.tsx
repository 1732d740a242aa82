// Dashboard: the device list above the import status list. Both load afresh each time the view
// is shown and stop following the native side when it is left.

import { DeviceList } from "./device-list";
import { ImportStatusList } from "./import-status-list";

export interface DashboardProps {
  /** Starts an import of the drive at this mount point; rejects with the refusal's text. */
  onImport: (mountPoint: string) => Promise<void>;
  /** Puts a card on the auto-import allow list; rejects with the refusal's text. */
  onAddToAllowList: (volumeSerial: string, label: string) => Promise<void>;
}

export function Dashboard({ onImport, onAddToAllowList }: DashboardProps) {
  return (
    <>
      <DeviceList onImport={onImport} onAddToAllowList={onAddToAllowList} />
      <ImportStatusList />
    </>
  );
}
