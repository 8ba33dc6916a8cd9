import type { DeviceEvent } from './generated/protocol.js';

/** One device as a scan knows it, after every `device` event for its address so far. */
export interface Device {
  /** The address in the stack's form, as `device` gives it. */
  readonly address: string;
  /** The latest name (the address when the device has none). */
  readonly name: string;
  /** Whether the computer holds a pairing with it, as last reported. */
  readonly paired: boolean;
  /** Class of device, when known. */
  readonly classOfDevice: number | undefined;
}

/** Lower case without separators: the form in which two spellings of an address compare equal. */
export function normalizeAddress(address: string): string {
  return address.toLowerCase().replace(/[^0-9a-f]/g, '');
}

/**
 * Folds repeated `device` events into one entry per address: a scan reports every paired
 * device and then each device the search finds, so one phone comes more than once.
 */
export class DeviceFolder {
  private readonly byAddress = new Map<string, Device>();

  /** Takes one event; gives the device when it is new or changed, else undefined. */
  add(event: DeviceEvent): Device | undefined {
    const key = normalizeAddress(event.addr);
    const known = this.byAddress.get(key);
    const classOfDevice = event.cod ?? known?.classOfDevice;
    if (
      known &&
      known.name === event.name &&
      known.paired === event.paired &&
      known.classOfDevice === classOfDevice
    ) {
      return undefined;
    }
    const device: Device = { address: event.addr, name: event.name, paired: event.paired, classOfDevice };
    this.byAddress.set(key, device);
    return device;
  }

  /** Every device so far, in the order each was first seen. */
  list(): Device[] {
    return [...this.byAddress.values()];
  }
}
