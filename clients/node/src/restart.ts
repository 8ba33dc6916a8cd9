/** When a bridge that died on its own is started again. */
export interface RestartOptions {
  /** At most this many restarts within `windowMs`; then the client gives up. Default 5. */
  maxRestarts?: number | undefined;
  /** Default 3 minutes. */
  windowMs?: number | undefined;
  /** Wait before the first restart in a row; it doubles for each further one. Default 250 ms. */
  initialDelayMs?: number | undefined;
  /** The longest wait between restarts. Default 10 s. */
  maxDelayMs?: number | undefined;
}

/**
 * Counts restarts in a sliding window and gives the wait before the next one. Time is passed
 * in, so the rules are tested without a clock.
 */
export class RestartPolicy {
  readonly maxRestarts: number;
  readonly windowMs: number;
  readonly initialDelayMs: number;
  readonly maxDelayMs: number;
  private restarts: number[] = [];

  constructor(options: RestartOptions = {}) {
    this.maxRestarts = options.maxRestarts ?? 5;
    this.windowMs = options.windowMs ?? 3 * 60 * 1000;
    this.initialDelayMs = options.initialDelayMs ?? 250;
    this.maxDelayMs = options.maxDelayMs ?? 10_000;
    if (!(this.maxRestarts >= 0) || !(this.windowMs >= 0) || !(this.initialDelayMs >= 0) || !(this.maxDelayMs >= 0)) {
      throw new RangeError('restart options must be numbers of 0 or more');
    }
  }

  /**
   * Asked once a bridge died at `now`: the wait before restarting it, or undefined when the
   * restarts in the window are used up. A restart it allows is counted at once.
   */
  next(now: number): number | undefined {
    this.restarts = this.restarts.filter((at) => now - at < this.windowMs);
    if (this.restarts.length >= this.maxRestarts) return undefined;
    const inARow = this.restarts.length;
    this.restarts.push(now);
    return Math.min(this.maxDelayMs, this.initialDelayMs * 2 ** inARow);
  }

  /** Restarts counted in the window ending at `now`. */
  used(now: number): number {
    return this.restarts.filter((at) => now - at < this.windowMs).length;
  }
}
