// The drives the native side has detected, with Import for camera cards and the allow-list
// control for drives with a volume serial.

import { useSignal } from "@preact/signals";
import { useEffect, useRef } from "preact/hooks";
import { countShots, getConfig, listDevices, listen } from "../../client/client";
import type { DeviceInfo } from "../../client/types";
import { countText, formatBytes } from "../../format/format";
import { Icon } from "../../widgets/icons";
import {
  allowListControl,
  deviceName,
  EMPTY_DEVICE_LIST,
  hasCapacity,
  startDeviceFeed,
  type DeviceFeed,
  type DeviceListState,
} from "./device-feed";

export interface DeviceListProps {
  /** Starts an import of the card; rejects with the refusal's text. */
  onImport: (mountPoint: string) => Promise<void>;
  /** Puts a card on the allow list; rejects with the refusal's text. */
  onAddToAllowList: (volumeSerial: string, label: string) => Promise<void>;
}

export function DeviceList({ onImport, onAddToAllowList }: DeviceListProps) {
  const state = useSignal<DeviceListState>(EMPTY_DEVICE_LIST);
  const feed = useRef<DeviceFeed | null>(null);
  // The refusal of the last press on a drive's buttons, shown on that drive's card until its
  // next press.
  const refusals = useSignal<ReadonlyMap<string, string>>(new Map());
  const setRefusal = (mountPoint: string, text: string | null) => {
    const next = new Map(refusals.value);
    if (text === null) next.delete(mountPoint);
    else next.set(mountPoint, text);
    refusals.value = next;
  };

  useEffect(() => {
    const started = startDeviceFeed({ listen, getConfig, listDevices, countShots }, (next) => (state.value = next));
    feed.current = started;
    return () => started.stop();
  }, []);

  function importDevice(mountPoint: string): void {
    setRefusal(mountPoint, null);
    onImport(mountPoint).catch((error) => setRefusal(mountPoint, String(error)));
  }

  function addToAllowList(device: DeviceInfo, volumeSerial: string): void {
    const mountPoint = device.mount_point;
    setRefusal(mountPoint, null);
    // Either way the list is read again, so the button turns into the indicator only when the
    // card really is on the list.
    void onAddToAllowList(volumeSerial, deviceName(device))
      .catch((error) => setRefusal(mountPoint, String(error)))
      .then(() => feed.current?.reloadAllowedSerials());
  }

  const { devices, scanning, shotCounts, allowedSerials, importing } = state.value;

  return (
    <div class="device-list">
      <h2>Connected Devices</h2>
      {devices.length === 0 ? (
        <p class="empty-state">No removable drives detected. Insert a memory card to begin.</p>
      ) : (
        <div class="device-cards">
          {devices.map((device) => {
            const shots = shotCounts.get(device.mount_point);
            const isImporting = importing.has(device.mount_point);
            const control = allowListControl(device, allowedSerials);
            const serial = device.volume_serial;
            const refusal = refusals.value.get(device.mount_point);
            return (
              <div key={device.mount_point} class={device.is_camera_card ? "device-card camera-card" : "device-card"}>
                <div class="device-info">
                  <div class="device-label">
                    <span class="device-icon">
                      <Icon name={device.is_camera_card ? "camera" : "drive"} />
                    </span>
                    <span class="device-name">{deviceName(device)}</span>
                  </div>
                  <div class="device-details">
                    <span class="device-path">{device.mount_point}</span>
                    {hasCapacity(device) && <span class="device-capacity">{formatBytes(device.capacity_bytes)}</span>}
                    {shots !== undefined && <span class="device-shots">{countText(shots, "shot")}</span>}
                    {scanning.has(device.mount_point) && <span class="device-scanning">Scanning...</span>}
                  </div>
                  {refusal !== undefined && !isImporting && (
                    <p class="action-error" role="alert">
                      {refusal}
                    </p>
                  )}
                </div>
                <div class="device-actions">
                  {device.is_camera_card && (
                    <button
                      type="button"
                      class="import-btn"
                      disabled={isImporting}
                      onClick={() => importDevice(device.mount_point)}
                    >
                      {isImporting ? "Importing..." : "Import"}
                    </button>
                  )}
                  {control === "button" && serial !== null && (
                    <button
                      type="button"
                      class="allow-list-btn"
                      title="Add this card to the auto-import allow list"
                      onClick={() => addToAllowList(device, serial)}
                    >
                      + Auto-Import List
                    </button>
                  )}
                  {control === "indicator" && (
                    <span class="allow-list-indicator" title="This card is on the auto-import allow list">
                      On auto-import list
                    </span>
                  )}
                </div>
              </div>
            );
          })}
        </div>
      )}
    </div>
  );
}
