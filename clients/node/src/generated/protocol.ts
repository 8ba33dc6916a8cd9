// Generated from schema/protocol.schema.json by scripts/generate-types.mjs (npm run generate). Do not edit.

/**
 * Every command a host app writes to trelmo-bridge and every event the bridge writes back: one JSON object per line, its kind named by `t`. Protocol 2. Keys that a definition does not list may appear in later protocols and are to be ignored.
 */
export type TrelmoBridgeProtocol = Command | Event;
/**
 * Any command, host to bridge.
 */
export type Command =
  | ScanCommand
  | StopScanCommand
  | PairCommand
  | ConnectCommand
  | SendCommand
  | DisconnectCommand
  | StatusCommand;
/**
 * An id that a host puts on a command to match the answer to it: a text, or an integer that JSON carries exactly. An id of any other type counts as absent.
 */
export type RequestId = string | number;
/**
 * Any event, bridge to host.
 */
export type Event =
  | ReadyEvent
  | NoteEvent
  | ErrorEvent
  | ClosedEvent
  | ScanDoneEvent
  | DeviceEvent
  | PairResultEvent
  | ConnectedEvent
  | DataEvent
  | DoneEvent
  | RejectedEvent
  | SentEvent
  | StatusEvent;
/**
 * An optional behaviour that a build has, as `ready` lists it: `error-codes` (`code` on `error` and `closed`), `request-ids` (`id` on commands, with `done` and `rejected`), `status` (the `status` command), `send-ack` (`sent` after a `send` with an id).
 */
export type Feature = 'error-codes' | 'request-ids' | 'status' | 'send-ack';
/**
 * A short, stable identifier of a cause, carried by `error`, `closed`, `rejected` and `done` beside the human text. New codes may be added; a host treats an unknown code like a generic failure.
 */
export type ErrorCode =
  | 'permission-pending'
  | 'permission-denied'
  | 'adapter-off'
  | 'unknown-address'
  | 'service-query-not-started'
  | 'service-query-silent'
  | 'service-query-failed'
  | 'no-robot-service'
  | 'channel-open-refused'
  | 'channel-open-failed'
  | 'channel-open-timeout'
  | 'stale-pairing'
  | 'phone-closed'
  | 'write-failed'
  | 'no-channel'
  | 'scan-not-started'
  | 'superseded'
  | 'unknown-command'
  | 'missing-field'
  | 'bad-base64';

/**
 * Reports the paired devices, then searches for nearby ones for `seconds` (bounded to 1..30), each as `device`; ends with `scan-done`, or with `error` when refused.
 */
export interface ScanCommand {
  t: 'scan';
  id?: RequestId;
  /**
   * How long to search; 8 when absent or not an integer.
   */
  seconds?: number;
  [k: string]: unknown;
}
/**
 * Stops a running search; its `scan-done` still comes. With an id, answered by `done`.
 */
export interface StopScanCommand {
  t: 'stop-scan';
  id?: RequestId;
  [k: string]: unknown;
}
/**
 * Answered by `pair-result`; on macOS the phone asks its user to confirm when the channel opens.
 */
export interface PairCommand {
  t: 'pair';
  id?: RequestId;
  /**
   * The phone's address.
   */
  addr: string;
  [k: string]: unknown;
}
/**
 * Opens the robot app's serial channel on the phone: `connected`, or `error` then `closed`. Ends the earlier attempt first.
 */
export interface ConnectCommand {
  t: 'connect';
  id?: RequestId;
  /**
   * The phone's address.
   */
  addr: string;
  /**
   * True when the host reconnects on its own rather than on the user's request; false when absent.
   */
  auto?: boolean;
  [k: string]: unknown;
}
/**
 * Writes the bytes to the open channel in pieces of the channel's MTU. With an id, answered by `sent` once every piece is written, or by `error`.
 */
export interface SendCommand {
  t: 'send';
  id?: RequestId;
  /**
   * The bytes, standard base64 with padding.
   */
  b64: string;
  [k: string]: unknown;
}
/**
 * Ends the current attempt or channel silently. With an id, answered by `done`.
 */
export interface DisconnectCommand {
  t: 'disconnect';
  id?: RequestId;
  [k: string]: unknown;
}
/**
 * Asks what the bridge is doing now; answered by one `status` event. Changes nothing.
 */
export interface StatusCommand {
  t: 'status';
  id?: RequestId;
  [k: string]: unknown;
}
/**
 * The first event, once: the bridge has started. Says which protocol, program version and Bluetooth stack this is, and which optional behaviours it has.
 */
export interface ReadyEvent {
  t: 'ready';
  /**
   * Always "macos", kept for hosts of protocol 1; read `stack` instead.
   */
  backend: 'macos';
  /**
   * The protocol's number; 2 for this definition. A host of protocol 1 sees no `protocol` key.
   */
  protocol: number;
  /**
   * The program's version.
   */
  version: string;
  /**
   * The Bluetooth stack that plays: the simulated one, or a platform's (IOBluetooth on macOS, BlueZ on Linux, Win32 on Windows).
   */
  stack: 'sim' | 'macos' | 'bluez' | 'windows';
  /**
   * The optional behaviours this build has.
   */
  features: Feature[];
  [k: string]: unknown;
}
/**
 * A progress or diagnostic line in Russian, for a log. In stdio mode most notes go to standard error as plain lines instead.
 */
export interface NoteEvent {
  t: 'note';
  text: string;
  [k: string]: unknown;
}
/**
 * A failure, with a Russian text for the user and a stable code. Before a `closed` it is the first half of an attempt's failure; a failed scan or write writes it alone.
 */
export interface ErrorEvent {
  t: 'error';
  /**
   * The message for the user, in Russian.
   */
  error: string;
  code: ErrorCode;
  /**
   * The platform's status of the failed step (a page, a service query, a channel open or write), as a signed 32-bit number.
   */
  status?: number;
  /**
   * An id that a host puts on a command to match the answer to it: a text, or an integer that JSON carries exactly. An id of any other type counts as absent.
   */
  id?: string | number;
  [k: string]: unknown;
}
/**
 * A connection attempt or its channel has ended. With an id it is the final answer to that `connect`; without one the channel ended on its own.
 */
export interface ClosedEvent {
  t: 'closed';
  /**
   * The fixed Russian reason texts of `closed`.
   */
  reason:
    | 'Bluetooth на Маке выключен'
    | 'нет разрешения'
    | 'неизвестный адрес'
    | 'опрос служб не начался'
    | 'опрос служб не удался'
    | 'опрос служб не ответил'
    | 'нет службы робота'
    | 'канал не открылся'
    | 'телефон помнит старое сопряжение'
    | 'телефон закрыл соединение';
  /**
   * Present with some reasons: true when the bridge has already used its recovery in this attempt.
   */
  recovered?: boolean;
  code: ErrorCode;
  /**
   * The platform's status of the failed step (a page, a service query, a channel open or write), as a signed 32-bit number.
   */
  status?: number;
  id?: RequestId;
  [k: string]: unknown;
}
/**
 * The running scan has ended. Carries the id of the `scan` it ends.
 */
export interface ScanDoneEvent {
  t: 'scan-done';
  id?: RequestId;
  [k: string]: unknown;
}
/**
 * One device, paired or found by the search. The same device can come more than once; the later event is the current state.
 */
export interface DeviceEvent {
  t: 'device';
  /**
   * The stack's form of the address.
   */
  addr: string;
  /**
   * The device's name, or its address when no name is known.
   */
  name: string;
  paired: boolean;
  /**
   * Class of device; absent when 0.
   */
  cod?: number;
  [k: string]: unknown;
}
/**
 * The answer to `pair`.
 */
export interface PairResultEvent {
  t: 'pair-result';
  /**
   * The address from the `pair` command.
   */
  addr: string;
  ok: true;
  id?: RequestId;
  [k: string]: unknown;
}
/**
 * The channel to the robot app is open.
 */
export interface ConnectedEvent {
  t: 'connected';
  /**
   * The address as the host spelled it in `connect`; empty when none is known.
   */
  addr: string;
  id?: RequestId;
  [k: string]: unknown;
}
/**
 * One block of bytes from the phone.
 */
export interface DataEvent {
  t: 'data';
  /**
   * The bytes, standard base64.
   */
  b64: string;
  [k: string]: unknown;
}
/**
 * The command with this id has been handled and has no answer of its own (`stop-scan`, `disconnect`), or it was replaced by a later command before it ended (`code` is then `superseded`).
 */
export interface DoneEvent {
  t: 'done';
  id: RequestId;
  code?: ErrorCode;
  [k: string]: unknown;
}
/**
 * A command with this id could not be taken: unknown, or a key missing, mistyped or malformed. Nothing was done.
 */
export interface RejectedEvent {
  t: 'rejected';
  id: RequestId;
  code: ErrorCode;
  /**
   * What was wrong, in Russian.
   */
  text: string;
  [k: string]: unknown;
}
/**
 * Every byte of the `send` with this id has been written to the channel.
 */
export interface SentEvent {
  t: 'sent';
  id: RequestId;
  /**
   * How many bytes were written.
   */
  bytes: number;
  [k: string]: unknown;
}
/**
 * What the bridge is doing at the moment it handled the `status` command.
 */
export interface StatusEvent {
  t: 'status';
  id?: RequestId;
  /**
   * The Bluetooth adapter: powered on, present but off, or no controller at all.
   */
  adapter: 'on' | 'off' | 'none';
  /**
   * The process's Bluetooth permission.
   */
  permission: 'allowed' | 'not-determined' | 'denied' | 'restricted';
  /**
   * Whether a scan is running (its `scan-done` has not come yet).
   */
  scanning: boolean;
  /**
   * While scanning: milliseconds until the scan ends at the latest.
   */
  scanEndsInMs?: number;
  /**
   * The current connection attempt: none running, asking the phone for its services, resetting the link to ask again, re-pairing after removing a stale pairing, waiting for an earlier channel to close, opening the channel, or open.
   */
  phase:
    'idle' | 'querying' | 're-querying' | 'repairing' | 'waiting-for-close' | 'opening' | 'open';
  /**
   * The attempt's number; each host `connect` and `disconnect` moves it on.
   */
  epoch: number;
  /**
   * The phone of the current attempt, as the host spelled it; absent when there is none.
   */
  addr?: string;
  /**
   * Whether a channel to the robot app is open.
   */
  channelOpen: boolean;
  /**
   * With an open channel: the phone it goes to.
   */
  channelAddr?: string;
  /**
   * With an open channel: its MTU, the largest piece written at once.
   */
  mtu?: number;
  [k: string]: unknown;
}
