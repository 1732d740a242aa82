// The device list's state and how it follows the native side: the drives, their scans, the
// cards on the auto-import allow list and the drives being imported. Framework-free: the client
// calls are handed in.

import { Subscriptions, type Unlisten } from "../../client/bridge";
import type { AppConfig, DeviceInfo, EventMap } from "../../client/types";

export interface DeviceListState {
  /** In display order: the listed drives, then arrivals at the end. */
  readonly devices: readonly DeviceInfo[];
  /** Mount points whose scan is running. */
  readonly scanning: ReadonlySet<string>;
  /** Mount point to the number of shot groups its last finished scan found. */
  readonly shotCounts: ReadonlyMap<string, number>;
  /** `volume_serial` of every card on the auto-import allow list. */
  readonly allowedSerials: ReadonlySet<string>;
  /** Mount points with an import under way, as the import events tell. */
  readonly importing: ReadonlySet<string>;
}

export const EMPTY_DEVICE_LIST: DeviceListState = {
  devices: [],
  scanning: new Set(),
  shotCounts: new Map(),
  allowedSerials: new Set(),
  importing: new Set(),
};

// ---- Rules ----

export const NO_LABEL_NAME = "Removable Drive";

export function deviceName(device: DeviceInfo): string {
  return device.label ?? NO_LABEL_NAME;
}

/** The capacity is shown only when it is known and not 0. */
export function hasCapacity(device: DeviceInfo): device is DeviceInfo & { capacity_bytes: number } {
  return device.capacity_bytes !== null && device.capacity_bytes !== 0;
}

export type AllowListControl = "none" | "button" | "indicator";

export function allowListControl(device: DeviceInfo, allowedSerials: ReadonlySet<string>): AllowListControl {
  if (device.volume_serial === null) return "none";
  return allowedSerials.has(device.volume_serial) ? "indicator" : "button";
}

export function allowedSerialsOf(config: AppConfig): ReadonlySet<string> {
  return new Set(config.allowed_cards.map((card) => card.volume_serial));
}

/** An arrival replaces a drive at the same mount point and goes to the end of the list. */
export function withConnected(devices: readonly DeviceInfo[], device: DeviceInfo): DeviceInfo[] {
  return [...devices.filter((d) => d.mount_point !== device.mount_point), device];
}

export function withAdded<T>(set: ReadonlySet<T>, value: T): ReadonlySet<T> {
  return set.has(value) ? set : new Set(set).add(value);
}

export function withRemoved<T>(set: ReadonlySet<T>, value: T): ReadonlySet<T> {
  if (!set.has(value)) return set;
  const next = new Set(set);
  next.delete(value);
  return next;
}

function withCount(counts: ReadonlyMap<string, number>, mountPoint: string, count: number): ReadonlyMap<string, number> {
  return new Map(counts).set(mountPoint, count);
}

function withoutCount(counts: ReadonlyMap<string, number>, mountPoint: string): ReadonlyMap<string, number> {
  if (!counts.has(mountPoint)) return counts;
  const next = new Map(counts);
  next.delete(mountPoint);
  return next;
}

// ---- Feed ----

type DeviceEvent = "device-connected" | "device-disconnected" | "import-started" | "import-complete";

export interface DeviceFeedPorts {
  listen<K extends DeviceEvent>(event: K, handler: (payload: EventMap[K]) => void): Promise<Unlisten>;
  getConfig(): Promise<AppConfig>;
  listDevices(): Promise<DeviceInfo[]>;
  /** The drive's number of shots, counted without reading them: a card of many thousand
   *  files is counted at once, where a whole scan would read each shot's metadata. */
  countShots(mountPoint: string): Promise<number>;
}

export interface DeviceFeed {
  /** Reads the allow list again, after an attempt to add a card to it. */
  reloadAllowedSerials(): Promise<void>;
  /** Ends the subscriptions; answers that arrive later change nothing. */
  stop(): void;
}

export function startDeviceFeed(ports: DeviceFeedPorts, onChange: (state: DeviceListState) => void): DeviceFeed {
  let state = EMPTY_DEVICE_LIST;
  let stopped = false;
  const subscriptions = new Subscriptions();

  function update(change: (current: DeviceListState) => Partial<DeviceListState>): void {
    if (stopped) return;
    const changed = change(state);
    const keys = Object.keys(changed) as Array<keyof DeviceListState>;
    if (keys.every((key) => changed[key] === state[key])) return;
    state = { ...state, ...changed };
    onChange(state);
  }

  async function scan(mountPoint: string): Promise<void> {
    update((s) => ({ scanning: withAdded(s.scanning, mountPoint) }));
    try {
      const count = await ports.countShots(mountPoint);
      update((s) => ({ shotCounts: withCount(s.shotCounts, mountPoint, count) }));
    } catch {
      // The count stays as it was.
    }
    update((s) => ({ scanning: withRemoved(s.scanning, mountPoint) }));
  }

  async function reloadAllowedSerials(): Promise<void> {
    try {
      const config = await ports.getConfig();
      update(() => ({ allowedSerials: allowedSerialsOf(config) }));
    } catch {
      // The set stays as it was.
    }
  }

  function subscribe<K extends DeviceEvent>(event: K, handler: (payload: EventMap[K]) => void): void {
    subscriptions.add(ports.listen(event, handler));
  }

  async function start(): Promise<void> {
    await reloadAllowedSerials();
    if (stopped) return;
    try {
      const devices = await ports.listDevices();
      if (stopped) return;
      update(() => ({ devices }));
      for (const device of devices) void scan(device.mount_point);
    } catch (error) {
      console.error("Failed to list devices:", error);
    }
    if (stopped) return;
    subscribe("device-connected", (device) => {
      update((s) => ({ devices: withConnected(s.devices, device) }));
      if (!stopped) void scan(device.mount_point);
    });
    subscribe("device-disconnected", (mountPoint) =>
      update((s) => ({
        devices: s.devices.filter((d) => d.mount_point !== mountPoint),
        shotCounts: withoutCount(s.shotCounts, mountPoint),
      })),
    );
    subscribe("import-started", ({ mount_point }) => update((s) => ({ importing: withAdded(s.importing, mount_point) })));
    subscribe("import-complete", ({ mount_point }) => {
      update((s) => ({ importing: withRemoved(s.importing, mount_point) }));
      // The import may have deleted files from the card: count its shots again.
      if (!stopped && state.devices.some((d) => d.mount_point === mount_point)) void scan(mount_point);
    });
  }
  void start();

  return {
    reloadAllowedSerials,
    stop() {
      if (stopped) return;
      stopped = true;
      subscriptions.end();
    },
  };
}
