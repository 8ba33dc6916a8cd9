import type { ErrorCode } from './generated/protocol.js';

/**
 * Codes the client adds for failures on its side of the socket: `timeout` (a call's time
 * limit), `aborted` (a call's signal; its reason is the error's `cause`), `bridge-exited` (the
 * bridge died or left, or was given up), `bridge-closed` (`close()` was called), `start-failed`
 * (`BridgeStartError`), `not-supported` (the running bridge lacks the feature), `read-overflow`
 * (a channel's reader left more than `maxUnreadBytes` unread).
 */
export type ClientErrorCode =
  | 'timeout'
  | 'aborted'
  | 'bridge-exited'
  | 'bridge-closed'
  | 'start-failed'
  | 'not-supported'
  | 'read-overflow';

/**
 * A failure the bridge reported (`error`, `closed`, `rejected`, `done` with a code) or one the
 * client met. `code` is what programs branch on; `message` is the bridge's Russian text for the
 * user when the bridge gave one.
 */
export class BridgeError extends Error {
  override name = 'BridgeError';
  /** A protocol code, a client code, or a code from a newer bridge that this client does not know. */
  readonly code: ErrorCode | ClientErrorCode | (string & {});
  /** The platform's status of the failed step, when the bridge gave one. */
  readonly status: number | undefined;
  /** From `closed`: true when the bridge already used its recovery in this attempt. */
  readonly recovered: boolean | undefined;
  /** From `closed`: its fixed Russian reason. */
  readonly reason: string | undefined;

  constructor(
    code: BridgeError['code'],
    message: string,
    details: { status?: number | undefined; recovered?: boolean | undefined; reason?: string | undefined; cause?: unknown } = {},
  ) {
    super(message, details.cause === undefined ? undefined : { cause: details.cause });
    this.code = code;
    this.status = details.status;
    this.recovered = details.recovered;
    this.reason = details.reason;
  }
}

/** A bridge that could not be started: it carries how the process ended and its last stderr lines. */
export class BridgeStartError extends BridgeError {
  override name = 'BridgeStartError';
  /** The exit status, when the process exited. */
  readonly exitCode: number | null;
  /** The signal that ended the process, when one did. */
  readonly signal: NodeJS.Signals | null;
  /** The last lines the process wrote to standard error. */
  readonly stderr: readonly string[];

  constructor(
    message: string,
    details: {
      exitCode?: number | null | undefined;
      signal?: NodeJS.Signals | null | undefined;
      stderr?: readonly string[] | undefined;
      cause?: unknown;
    } = {},
  ) {
    const tail = details.stderr && details.stderr.length > 0 ? `: ${details.stderr.join(' | ')}` : '';
    super('start-failed', message + tail, { cause: details.cause });
    this.exitCode = details.exitCode ?? null;
    this.signal = details.signal ?? null;
    this.stderr = details.stderr ?? [];
  }
}
