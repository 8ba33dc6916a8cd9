/**
 * Splits a byte stream into lines ending in a line feed. A line may arrive in many reads and
 * one read may hold many lines; bytes are joined only once a line is complete, so a long line
 * costs one copy however many reads it took.
 */
export class LineSplitter {
  private parts: Buffer[] = [];
  private partBytes = 0;

  /** @param maxLineBytes a longer line is dropped whole and reported through onOverflow */
  constructor(
    private readonly onLine: (line: Buffer) => void,
    private readonly maxLineBytes = 64 * 1024 * 1024,
    private readonly onOverflow: (bytes: number) => void = () => {},
  ) {}

  push(chunk: Buffer): void {
    let start = 0;
    for (;;) {
      const end = chunk.indexOf(0x0a, start);
      if (end < 0) break;
      this.complete(chunk.subarray(start, end));
      start = end + 1;
    }
    if (start < chunk.length) this.keep(chunk.subarray(start));
  }

  /** Bytes of an unfinished line held now. */
  get pendingBytes(): number {
    return this.partBytes;
  }

  private keep(part: Buffer): void {
    if (this.partBytes < 0) return; // inside an overlong line: skipping to its end
    if (this.partBytes + part.length > this.maxLineBytes) {
      this.onOverflow(this.partBytes + part.length);
      this.parts = [];
      this.partBytes = -1;
      return;
    }
    this.parts.push(part);
    this.partBytes += part.length;
  }

  private complete(tail: Buffer): void {
    if (this.partBytes < 0) {
      this.partBytes = 0;
      return;
    }
    if (this.parts.length === 0) {
      if (tail.length > this.maxLineBytes) this.onOverflow(tail.length);
      else this.onLine(tail);
      return;
    }
    const total = this.partBytes + tail.length;
    this.parts.push(tail);
    const line = Buffer.concat(this.parts, total);
    this.parts = [];
    this.partBytes = 0;
    if (total > this.maxLineBytes) this.onOverflow(total);
    else this.onLine(line);
  }
}
