// MQTT.js at its own defaults (MQTT 3.1.1) against a broker on 127.0.0.1:PORT: QoS 0,
// 1 and 2, a retained message, a will, a persistent session, 300 QoS 2 publications
// at once, and an MQTT 5 client refused with "unsupported protocol version". Prints
// one line per step and ends with "all passed"; any failure exits non-zero.
'use strict';
const path = require('path');
const mqtt = require(path.join(__dirname, '..', 'mqttjs', 'node_modules', 'mqtt'));

const port = Number(process.argv[2]);
const url = `mqtt://127.0.0.1:${port}`;

function fail(text) {
  console.log(`FAILED: ${text}`);
  process.exit(1);
}
setTimeout(() => fail('timed out'), 60000).unref();

function connect(options = {}) {
  return new Promise((resolve, reject) => {
    const client = mqtt.connect(url, { reconnectPeriod: 0, ...options });
    client.received = [];
    client.on('message', (topic, payload, packet) => client.received.push({ topic, payload: payload.toString(), packet }));
    client.once('connect', (connack) => resolve({ client, connack }));
    client.once('error', reject);
  });
}

function waitFor(client, wanted) {
  return new Promise((resolve) => {
    const check = () => {
      const found = client.received.find(wanted);
      if (found) return resolve(found);
      setTimeout(check, 10);
    };
    check();
  });
}

async function main() {
  const { client: sub } = await connect({ clientId: 'js-sub' });
  await sub.subscribeAsync('js/#', { qos: 2 });
  // The publisher keeps the library's reconnection, as a user would have it.
  const { client: pub } = await connect({ clientId: 'js-pub', reconnectPeriod: 1000 });
  for (const qos of [0, 1, 2]) await pub.publishAsync(`js/q${qos}`, `payload ${qos}`, { qos });
  for (const qos of [0, 1, 2]) {
    const m = await waitFor(sub, (m) => m.topic === `js/q${qos}`);
    if (m.payload !== `payload ${qos}` || m.packet.qos !== qos) fail(`qos ${qos}: ${JSON.stringify(m)}`);
  }
  console.log('qos 0 1 2 passed');

  await pub.publishAsync('js/retained', 'kept', { qos: 1, retain: true });
  const { client: late } = await connect({ clientId: 'js-late' });
  await late.subscribeAsync('js/retained', { qos: 1 });
  const kept = await waitFor(late, (m) => m.topic === 'js/retained');
  if (kept.payload !== 'kept' || !kept.packet.retain) fail(`retained: ${JSON.stringify(kept)}`);
  await late.endAsync();
  console.log('retained passed');

  const { client: doomed } = await connect({ clientId: 'js-doomed', will: { topic: 'js/will', payload: 'gone', qos: 1 } });
  doomed.stream.destroy(); // ends without DISCONNECT
  doomed.end(true);
  await waitFor(sub, (m) => m.topic === 'js/will' && m.payload === 'gone');
  console.log('will passed');

  const first = await connect({ clientId: 'js-keeper', clean: false });
  await first.client.subscribeAsync('js/session', { qos: 1 });
  await first.client.endAsync();
  await pub.publishAsync('js/session', 'while away', { qos: 1 });
  const back = await connect({ clientId: 'js-keeper', clean: false });
  if (!back.connack.sessionPresent) fail('session present not set');
  await waitFor(back.client, (m) => m.topic === 'js/session' && m.payload === 'while away');
  await back.client.endAsync();
  console.log('persistent session passed');

  // Sent at once, far beyond the broker's window: every one is answered and delivered.
  const burst = [];
  for (let i = 0; i < 300; i++) burst.push(pub.publishAsync('js/burst', `b${i}`, { qos: 2 }));
  await Promise.all(burst);
  const seen = new Set();
  await waitFor(sub, () => {
    for (const m of sub.received) if (m.topic === 'js/burst') seen.add(m.payload);
    return seen.size === 300;
  });
  const burstCount = sub.received.filter((m) => m.topic === 'js/burst').length;
  if (burstCount !== 300) fail(`burst delivered ${burstCount} times for 300`);
  console.log('300 QoS 2 at once passed');
  await sub.endAsync();
  await pub.endAsync();

  try {
    await connect({ clientId: 'js-five', protocolVersion: 5 });
    fail('MQTT 5 client accepted');
  } catch (error) {
    // MQTT.js names the 3.1.1 code 1 "Unacceptable protocol version".
    if (!/(unsupported|unacceptable) protocol version/i.test(error.message)) fail(`MQTT 5 client got: ${error.message}`);
    console.log(`mqtt 5 refusal passed: ${error.message}`);
  }
  console.log('all passed');
  process.exit(0);
}

main().catch((error) => fail(error.stack || String(error)));
