// The JSON shapes that cross the bridge: command results, event payloads and the configuration.
// Keys are the native side's own (snake_case); 64-bit counters arrive as JSON numbers.

// ---- Configuration ----

export type AutoImportMode = "Never" | "AnyCard" | "AllowList";
export type ImportMode = "Serial" | "Parallel";
export type ChecksumAlgorithm = "Blake3";
export type TimePriority = "NewestFirst" | "OldestFirst" | "NoPreference";
export type CopyPriority = "JpegFirst" | "RawFirst" | "NoPriority";
export type DuplicateStrategy = "PreserveBoth" | "OverwriteIfTimeMatches" | "AlwaysOverwrite";
export type TransferMode = "Copy" | "Move";

export interface FileFilter {
  jpeg: boolean;
  raw: boolean;
  sidecar: boolean;
  video: boolean;
}

export interface CopyToDirectoryStep {
  type: "CopyToDirectory";
  destination_root: string;
  path_template: string;
  file_filter: FileFilter;
  copy_priority: CopyPriority;
  duplicate_strategy: DuplicateStrategy;
  transfer_mode: TransferMode;
  enabled: boolean;
}

export interface DeleteFromSourceStep {
  type: "DeleteFromSource";
}

export type PipelineStep = CopyToDirectoryStep | DeleteFromSourceStep;

export interface PipelineConfig {
  steps: PipelineStep[];
  enabled: boolean;
  time_priority: TimePriority;
  auto_delete_after_verify: boolean;
  notify_on_start: boolean;
  notify_on_complete: boolean;
  notify_on_error: boolean;
}

export interface GeneralConfig {
  checksum_algorithm: ChecksumAlgorithm;
  log_retention_days: number;
  log_max_size_mb: number;
  confirm_before_delete: boolean;
  start_on_boot: boolean;
  onboarding_completed: boolean;
  import_mode: ImportMode;
}

export interface AllowedCard {
  volume_serial: string;
  label: string;
}

export interface Profile {
  name: string;
  config: PipelineConfig;
}

export interface AppConfig {
  auto_import: PipelineConfig;
  organize: PipelineConfig;
  general: GeneralConfig;
  auto_import_mode: AutoImportMode;
  allowed_cards: AllowedCard[];
  profiles: Profile[];
  auto_import_profile: string | null;
  organize_profile: string | null;
}

// ---- Drives and scans ----

export interface DeviceInfo {
  mount_point: string;
  label: string | null;
  capacity_bytes: number | null;
  is_camera_card: boolean;
  volume_serial: string | null;
}

export type FileType = "Jpeg" | "Sidecar" | "Video" | "Unknown" | { Raw: string };

export interface ScannedFile {
  path: string;
  file_type: FileType;
  size_bytes: number;
  organize_relative_path: string | null;
}

export interface MediaMetadata {
  date_time: string | null;
  camera_make: string | null;
  camera_model: string | null;
  camera_serial: string | null;
  lens_model: string | null;
  artist: string | null;
  copyright: string | null;
  original_filename: string;
  original_extension: string;
}

export interface ShotGroup {
  base_name: string;
  files: ScannedFile[];
  metadata: MediaMetadata | null;
  organize_anchor: string | null;
}

// ---- Runs ----

export type PipelineStateName =
  | "Idle"
  | "Scanning"
  | "Copying"
  | "Verifying"
  | "Moving"
  | "Cleaning"
  | "Complete"
  | "Cancelled"
  | "Error";

export type DestinationStateName = "copying" | "verifying" | "ready" | "error";

export interface PipelineErrorEntry {
  file: string;
  message: string;
}

export interface DestinationStatus {
  dest_index: number;
  state: DestinationStateName;
  verified_files: number;
  /** Why a destination in the state "error" failed: the run's first error there. */
  error?: string;
}

export interface PipelineStatus {
  state: PipelineStateName;
  total_files: number;
  completed_files: number;
  total_bytes: number;
  copied_bytes: number;
  transferred_bytes: number;
  total_verify_bytes: number;
  verified_bytes: number;
  current_file: string | null;
  total_shots: number;
  completed_shots: number;
  current_shot: string | null;
  errors: PipelineErrorEntry[];
  destination_statuses: DestinationStatus[];
  /** What holds the current file up before its copy begins; the key is absent otherwise. */
  current_action?: string;
}

export type SummaryStatus = "complete" | "cancelled" | "error" | "incomplete";

export interface ImportSummary {
  status: SummaryStatus;
  files_scanned: number;
  files_copied: number;
  files_skipped: number;
  files_verified: number;
  verification_failures: number;
  files_unverified: number;
  files_deleted: number;
  files_moved: number;
  /** Files that no step took, left on the source; absent in summaries written before it existed. */
  files_not_imported?: number;
  total_bytes_copied: number;
  duration_secs: number;
  failure_reason?: string;
}

/** `Queued` is {"queued":{"position":n}}; the others are plain strings. */
export type ImportState = "active" | "complete" | { queued: { position: number } };

export interface ImportStatus {
  id: number;
  label: string;
  state: ImportState;
  progress: PipelineStatus | null;
}

export type CancelOutcome = "cancelled" | "removed_from_queue";

// ---- Activity log ----

export type ActivityLevel = "Info" | "Warn" | "Error";

export type ActivityCategory =
  | "DeviceDetected"
  | "DeviceRemoved"
  | "CopyStarted"
  | "CopyCompleted"
  | "ChecksumVerified"
  | "ChecksumFailed"
  | "DeleteCompleted"
  | "PipelineStarted"
  | "PipelineCompleted"
  | "PipelineError"
  | "ConfigChanged"
  | "General";

export interface ActivityEntry {
  /** UTC, RFC 3339, ending in "Z". */
  timestamp: string;
  level: ActivityLevel;
  category: ActivityCategory;
  message: string;
  details?: unknown;
}

// ---- Import history ----

export interface ManifestFileEntry {
  source: string;
  destination: string;
  blake3_hash: string;
  size_bytes: number;
  verified: boolean;
  /** The exact bytes of a name that is not UTF-8, percent-escaped; absent otherwise. */
  source_raw?: string;
  destination_raw?: string;
}

export interface ImportSession {
  timestamp: string;
  app_version: string;
  source_path: string;
  volume_serial: string | null;
  summary: ImportSummary;
  files: ManifestFileEntry[];
  /** The run's first errors and their whole number; absent when it had none. */
  errors?: PipelineErrorEntry[];
  error_count?: number;
}

/** A session as "read_import_history" lists it: its manifest line without the file entries,
 *  with their number, verified number and bytes, and where the line begins in the manifest, by
 *  which "read_history_files" gives the entries a part at a time. */
export interface HistorySession extends Omit<ImportSession, "files"> {
  file_count: number;
  verified_file_count: number;
  file_bytes: number;
  line_offset: number;
}

/** What "check_destination_folder" finds of a folder as typed. */
export interface FolderCheck {
  /** The folder as it will be saved: a leading "~" made the home folder. */
  path: string;
  /** Why it cannot take copies, or null. */
  problem: string | null;
  exists: boolean;
}

export interface HistoryDestination {
  destination_root: string;
  state: "present" | "missing";
  hidden: boolean;
  sessions: HistorySession[];
  last_known_session_count: number;
  last_import: string | null;
}

// ---- Updater ----

export interface UpdateInfo {
  version: string;
  rid: number;
  [key: string]: unknown;
}

// ---- Events ----

export interface ImportEventPayload {
  import_id: number;
  label: string;
  mount_point: string;
}

export interface ImportQueuedPayload {
  import_id: number;
  label: string;
  mount_point: string;
  position: number;
}

export interface PipelineProgressPayload extends PipelineStatus {
  import_id: number;
}

export interface DestinationStatusPayload extends DestinationStatus {
  import_id: number;
}

export interface ConfirmDeletePayload {
  import_id: number;
  file_count: number;
  total_bytes: number;
}

export interface ImportSummaryPayload extends ImportSummary {
  import_id: number;
}

/** Every event the native side sends, by name, with its payload. */
export interface EventMap {
  "device-connected": DeviceInfo;
  /** The mount point of a camera card that may be imported now. */
  "auto-import": string;
  "import-queued": ImportQueuedPayload;
  "import-started": ImportEventPayload;
  "pipeline-progress": PipelineProgressPayload;
  "destination-status": DestinationStatusPayload;
  "confirm-delete": ConfirmDeletePayload;
  "import-summary": ImportSummaryPayload;
  "import-complete": ImportEventPayload;
  /** The mount point of the drive that left. */
  "device-disconnected": string;
  "activity-log-entry": ActivityEntry;
}

export type EventName = keyof EventMap;
