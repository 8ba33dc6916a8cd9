// Scans, connects to the first paired phone that has the robot app, writes a line, reads the
// answer and closes. On Linux the bridge plays its simulated default world, where the app
// echoes what it is sent.
//
//   node examples/connect.mjs         (the installed platform package's bridge)
//   TRELMO_BRIDGE=/path/to/trelmo-bridge node examples/connect.mjs
import { Bridge, BridgeError } from 'trelmo-bridge-client';

// TRELMO_BRIDGE, else the bridge of the installed platform package (resolveBridgeBinary()).
const bridge = await Bridge.start();
console.log(`bridge ready: protocol ${bridge.ready.protocol}, stack ${bridge.ready.stack ?? 'unknown'}`);
bridge.on('note', (note) => console.log(`  ${note.time.toISOString()}  ${note.text}`));

try {
  const scan = bridge.scan({ seconds: 2 });
  for await (const device of scan) {
    console.log(`found ${device.name} (${device.address})${device.paired ? ', paired' : ''}`);
  }
  const phones = (await scan).filter((device) => device.paired);

  let channel;
  for (const phone of phones) {
    try {
      channel = await bridge.connect(phone.address);
      break;
    } catch (error) {
      if (!(error instanceof BridgeError)) throw error;
      console.log(`${phone.name}: ${error.message} [${error.code}]`);
    }
  }
  if (!channel) throw new Error('no paired phone with the robot app');
  console.log(`connected to ${channel.address}`);

  const answer = new Promise((resolve) => channel.once('data', resolve));
  channel.write('hello robot\n');
  console.log(`received: ${JSON.stringify((await answer).toString())}`);
  channel.destroy();
} finally {
  await bridge.close();
}
