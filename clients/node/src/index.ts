export {
  Bridge,
  Scan,
  DEFAULT_ANSWER_TIMEOUT_MS,
  DEFAULT_CONNECT_TIMEOUT_MS,
  defaultScanTimeoutMs,
  type BridgeEventMap,
  type BridgeOptions,
  type CallOptions,
  type ConnectOptions,
  type LeftInfo,
  type NoteInfo,
  type ReadyInfo,
  type RestartInfo,
  type ScanOptions,
} from './bridge.js';
export { platformPackages, resolveBridgeBinary, unpackedPath, type ResolveOptions } from './binary.js';
export { Channel, type ChannelEventMap, type ChannelOptions } from './channel.js';
export { DeviceFolder, normalizeAddress, type Device } from './devices.js';
export { BridgeError, BridgeStartError, type ClientErrorCode } from './errors.js';
export { LineSplitter } from './lines.js';
export type { ExitInfo, StartOptions } from './process.js';
export { RestartPolicy, type RestartOptions } from './restart.js';
export type * from './generated/protocol.js';
