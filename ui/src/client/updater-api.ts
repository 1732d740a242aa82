// The self-updater's download-and-install call with its progress channel.
//
// The page names a channel in the call's arguments: {"rid": n, "onEvent": {"channel": c}}, c a
// positive integer unique for the page's life. The native side sends each progress message of that
// download as the event DOWNLOAD_PROGRESS_EVENT with the payload {"channel": c, "message": m}, m a
// DownloadProgress below, and answers the call once the update is installed (or with the error
// text). The page follows no progress today, so nothing subscribes to the event and the bridge
// drops it.

import { invoke } from "./client";

export const DOWNLOAD_PROGRESS_EVENT = "updater-download-progress";

export type DownloadProgress =
  | { kind: "started"; content_length: number | null }
  | { kind: "progress"; chunk_length: number }
  | { kind: "finished" };

export interface DownloadProgressPayload {
  channel: number;
  message: DownloadProgress;
}

let lastChannel = 0;

export function downloadAndInstall(rid: number): Promise<null> {
  const channel = ++lastChannel;
  return invoke<null>("plugin:updater|download_and_install", { rid, onEvent: { channel } });
}
