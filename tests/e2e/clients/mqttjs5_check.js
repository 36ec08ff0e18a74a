// MQTT.js as an MQTT 5 client (protocolVersion 5) against a broker on 127.0.0.1:PORT:
// QoS 0, 1 and 2 with user properties, a request answered through its response topic
// and correlation data, and a shared subscription of three members that receives each
// message once. Prints one line per step and ends with "all passed"; any failure exits
// non-zero.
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

function connect(clientId) {
  return new Promise((resolve, reject) => {
    const client = mqtt.connect(url, { clientId, protocolVersion: 5, reconnectPeriod: 0, clean: true });
    client.received = [];
    client.on('message', (topic, payload, packet) => client.received.push({ topic, payload: payload.toString(), packet }));
    client.once('connect', (connack) => {
      if (connack.reasonCode !== 0) reject(new Error(`${clientId} refused: ${connack.reasonCode}`));
      else resolve(client);
    });
    client.once('error', reject);
  });
}

async function subscribe(client, topic, qos) {
  const granted = await client.subscribeAsync(topic, { qos });
  // Level 5 reports the reason code of each filter where 3.1.1 had the granted QoS.
  if (granted.length !== 1 || granted[0].qos !== qos) fail(`SUBACK for ${topic}: ${JSON.stringify(granted)}`);
}

function waitFor(client, wanted, count = 1) {
  return new Promise((resolve) => {
    const check = () => {
      const found = client.received.filter(wanted);
      if (found.length >= count) return resolve(found);
      setTimeout(check, 10);
    };
    check();
  });
}

async function main() {
  const sub = await connect('js5-sub');
  await subscribe(sub, 'js5/q/#', 2);
  const pub = await connect('js5-pub');
  const userProperties = { origin: 'mqttjs', k: ['first', 'second'] };
  for (const qos of [0, 1, 2]) {
    await pub.publishAsync(`js5/q/${qos}`, `payload ${qos}`, {
      qos,
      properties: { userProperties, contentType: 'text/plain', payloadFormatIndicator: true },
    });
  }
  for (const qos of [0, 1, 2]) {
    const [m] = await waitFor(sub, (m) => m.topic === `js5/q/${qos}`);
    if (m.payload !== `payload ${qos}` || m.packet.qos !== qos) fail(`qos ${qos}: ${JSON.stringify(m)}`);
    const p = m.packet.properties || {};
    if (JSON.stringify(p.userProperties) !== JSON.stringify(userProperties))
      fail(`qos ${qos} user properties: ${JSON.stringify(p.userProperties)}`);
    if (p.contentType !== 'text/plain' || p.payloadFormatIndicator !== true)
      fail(`qos ${qos} content type or payload format lost: ${JSON.stringify(p)}`);
  }
  if (sub.received.length !== 3) fail(`duplicates: ${JSON.stringify(sub.received.map((m) => m.topic))}`);
  console.log('qos 0 1 2 with user properties passed');

  // A request answered where its response topic says, with its correlation data.
  const responder = await connect('js5-responder');
  await subscribe(responder, 'js5/request', 1);
  await subscribe(pub, 'js5/reply/#', 1);
  const correlation = Buffer.from([0, 1, 0x63, 0x6f, 0x72, 0x72, 0xff]);
  await pub.publishAsync('js5/request', 'what time is it', {
    qos: 1,
    properties: { responseTopic: 'js5/reply/pub', correlationData: correlation },
  });
  const [asked] = await waitFor(responder, (m) => m.topic === 'js5/request');
  const ap = asked.packet.properties || {};
  if (ap.responseTopic !== 'js5/reply/pub' || !correlation.equals(ap.correlationData || Buffer.alloc(0)))
    fail(`request properties: ${JSON.stringify(ap)}`);
  await responder.publishAsync(ap.responseTopic, 'noon', { qos: 1, properties: { correlationData: ap.correlationData } });
  const [reply] = await waitFor(pub, (m) => m.topic === 'js5/reply/pub');
  const rp = reply.packet.properties || {};
  if (reply.payload !== 'noon' || !correlation.equals(rp.correlationData || Buffer.alloc(0)))
    fail(`reply: ${JSON.stringify(reply)}`);
  await responder.endAsync();
  console.log('response topic and correlation data passed');

  // Three members of one group: each message reaches exactly one of them.
  const members = [];
  for (let i = 0; i < 3; i++) {
    const member = await connect(`js5-member-${i}`);
    await subscribe(member, '$share/g/js5/shared', 1);
    members.push(member);
  }
  const count = 30;
  for (let i = 0; i < count; i++) await pub.publishAsync('js5/shared', `s${i}`, { qos: 1 });
  // The broker handles one publication at a time: once the plain subscriber has "last",
  // the group has been sent everything it will get.
  await subscribe(sub, 'js5/shared', 1);
  await pub.publishAsync('js5/shared', 'last', { qos: 1 });
  await waitFor(sub, (m) => m.payload === 'last');
  const all = () => members.flatMap((m) => m.received);
  await Promise.race([
    new Promise((resolve) => {
      const check = () => (all().length >= count + 1 ? resolve() : setTimeout(check, 10));
      check();
    }),
    new Promise((resolve) => setTimeout(resolve, 10000)),
  ]);
  const payloads = all().map((m) => m.payload).sort();
  const expected = [...Array(count).keys()].map((i) => `s${i}`).concat(['last']).sort();
  if (JSON.stringify(payloads) !== JSON.stringify(expected))
    fail(`group received ${payloads.length} for ${expected.length}: ${JSON.stringify(payloads)}`);
  if (members.some((m) => m.received.length === 0))
    fail(`a member received nothing: ${members.map((m) => m.received.length)}`);
  if (all().some((m) => m.topic !== 'js5/shared')) fail(`a member got topic ${all().map((m) => m.topic)}`);
  console.log(`shared subscription passed: ${members.map((m) => m.received.length).join(' ')}`);
  for (const member of members) await member.endAsync();
  await sub.endAsync();
  await pub.endAsync();
  console.log('all passed');
  process.exit(0);
}

main().catch((error) => fail(error.stack || String(error)));
