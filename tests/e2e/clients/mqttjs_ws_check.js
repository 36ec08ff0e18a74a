// MQTT.js over WebSockets: for each URL given (ws://, then wss:// with the CA file),
// connect, subscribe, publish at QoS 1 and wait for the message to come back. Prints
// "<scheme> passed" per URL; any failure exits non-zero.
'use strict';
const fs = require('fs');
const path = require('path');
const mqtt = require(path.join(__dirname, '..', 'mqttjs', 'node_modules', 'mqtt'));

const [wsUrl, wssUrl, caFile] = process.argv.slice(2);
setTimeout(() => {
  console.log('FAILED: timed out');
  process.exit(1);
}, 30000).unref();

function roundTrip(url, options) {
  return new Promise((resolve, reject) => {
    const client = mqtt.connect(url, { reconnectPeriod: 0, ...options });
    const topic = `js/${url.split(':')[0]}`;
    let ending = false;
    // The broker closes at once on DISCONNECT, so the library's own close frame behind it
    // may meet a closed socket: that is no failure of the exchange.
    client.on('error', (error) => {
      if (!ending) reject(error);
    });
    client.once('connect', () => {
      client.subscribe(topic, { qos: 1 }, (error) => {
        if (error) return reject(error);
        // Large enough to span several TLS records and WebSocket reads.
        client.publish(topic, 'x'.repeat(70000), { qos: 1 });
      });
    });
    client.on('message', (got, payload) => {
      if (got !== topic || payload.length !== 70000) reject(new Error(`unexpected ${got}`));
    });
    // Ended once the message is acknowledged, so no PUBACK follows the DISCONNECT.
    client.on('packetsend', (packet) => {
      if (packet.cmd !== 'puback') return;
      ending = true;
      client.end(false, () => resolve());
    });
  });
}

async function main() {
  await roundTrip(wsUrl, {});
  console.log('ws:// passed');
  await roundTrip(wssUrl, { ca: fs.readFileSync(caFile) });
  console.log('wss:// passed');
}

main().then(
  () => process.exit(0),
  (error) => {
    console.log(`FAILED: ${error.message}`);
    process.exit(1);
  },
);
