// The page's only way to the native side: every command, plugin call and event subscription
// goes through this module. Features import the typed wrappers below; tests swap the transport
// by installing `window.__qvTestBridge` before the page loads.

import { createBridge, type Unlisten } from "./bridge";
import { findEndpoint } from "./transport";
import type {
  ActivityEntry,
  AppConfig,
  CancelOutcome,
  DeviceInfo,
  EventMap,
  EventName,
  FolderCheck,
  HistoryDestination,
  ImportStatus,
  ManifestFileEntry,
  PipelineConfig,
  ShotGroup,
  UpdateInfo,
} from "./types";

const bridge = createBridge(findEndpoint(window));
window.__qvReceive = bridge.receive;

export type { Unlisten } from "./bridge";
export { Subscriptions } from "./bridge";

export function invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  return bridge.invoke<T>(cmd, args);
}

export function listen<K extends EventName>(event: K, handler: (payload: EventMap[K]) => void): Promise<Unlisten> {
  return bridge.listen(event, handler);
}

/** Called once the shell's own subscriptions stand: the native side then delivers the events it
 *  kept back (an auto-import at start-up, a pending delete confirmation after a reload). */
export function notifyReady(): void {
  bridge.ready();
}

/** Called once the page's first frames are painted: a window that waits to be shown until it
 *  has something to show may show now. */
export function notifyPainted(): void {
  bridge.painted();
}

// ---- Commands ----

export const getConfig = () => invoke<AppConfig>("get_config");
export const saveConfig = (newConfig: AppConfig) => invoke<null>("save_config", { newConfig });
export const listDevices = () => invoke<DeviceInfo[]>("list_devices");
export const scanDevice = (mountPoint: string) => invoke<ShotGroup[]>("scan_device", { mountPoint });
/** The number of shot groups `scanDevice` would give, without reading any metadata. */
export const countShots = (mountPoint: string) => invoke<number>("count_shots", { mountPoint });
export const scanDirectory = (directory: string) => invoke<ShotGroup[]>("scan_directory", { directory });
export const startImport = (mountPoint: string) => invoke<number>("start_import", { mountPoint });
export const startOrganize = (directory: string) => invoke<number>("start_organize", { directory });
export const getAllImportStatuses = () => invoke<ImportStatus[]>("get_all_import_statuses");
export const cancelImport = (importId: number) => invoke<CancelOutcome>("cancel_import", { importId });
export const confirmDelete = (importId: number, approved: boolean) =>
  invoke<null>("confirm_delete", { importId, approved });
export const getActivityLog = (count: number) => invoke<ActivityEntry[]>("get_activity_log", { count });
export const readImportHistory = () => invoke<HistoryDestination[]>("read_import_history");
/** Entries `first` to `first + count` of the session whose manifest line begins at
 *  `lineOffset`; fewer at the end of its list. */
export const readHistoryFiles = (destinationRoot: string, lineOffset: number, first: number, count: number) =>
  invoke<ManifestFileEntry[]>("read_history_files", { destinationRoot, lineOffset, first, count });
export const setHistoryDestinationHidden = (destinationRoot: string, hidden: boolean) =>
  invoke<null>("set_history_destination_hidden", { destinationRoot, hidden });
export const openLogFolder = () => invoke<null>("open_log_folder");
export const previewPipeline = (config: PipelineConfig, sampleSource: string) =>
  invoke<string[]>("preview_pipeline", { config, sampleSource });
export const checkDestinationFolder = (folder: string) =>
  invoke<FolderCheck>("check_destination_folder", { folder });
export const createDestinationFolder = (folder: string) => invoke<null>("create_destination_folder", { folder });

// ---- Plugins of the shell ----

export const appVersion = () => invoke<string>("plugin:app|version");

export interface FolderDialogOptions {
  title: string;
  multiple?: false;
  /** The folder the dialog opens in, when it exists. */
  defaultPath?: string;
}

/** A native folder picker; the chosen path, or null when the user cancels. */
export const openFolderDialog = (options: FolderDialogOptions) =>
  invoke<string | null>("plugin:dialog|open", { options: { directory: true, ...options } });

export const checkForUpdate = () => invoke<UpdateInfo | null>("plugin:updater|check");
/** Downloads and installs the update found by `checkForUpdate`; its progress is not followed. */
export const downloadAndInstallUpdate = (rid: number) =>
  invoke<null>("plugin:updater|download_and_install", { rid });
export const restartApp = () => invoke<null>("plugin:process|restart");
