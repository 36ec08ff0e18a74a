// A real browser as an MQTT client: Debian's chromium, headless and driven by
// puppeteer-core, opens a small page served here on loopback. The page loads MQTT.js's
// browser bundle, connects over ws:// to the broker on 127.0.0.1:PORT, subscribes,
// publishes and shows what arrived; this script reads it back from the page and prints
// "page received: TOPIC PAYLOAD". Any failure exits non-zero.
'use strict';
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const modules = path.join(__dirname, '..', 'mqttjs', 'node_modules');
const puppeteer = require(path.join(modules, 'puppeteer-core'));

const port = Number(process.argv[2]);
const bundle = fs.readFileSync(path.join(modules, 'mqtt', 'dist', 'mqtt.min.js'));
const page = `<!doctype html>
<html><head><meta charset="utf-8"><title>kestrelix in a browser</title>
<script src="/mqtt.min.js"></script></head>
<body><p id="state">starting</p><pre id="out"></pre>
<script>
  const client = mqtt.connect('ws://127.0.0.1:${port}', { clientId: 'browser-page', reconnectPeriod: 0 });
  client.on('connect', () => {
    document.getElementById('state').textContent = 'connected';
    client.subscribe('browser/echo', { qos: 1 }, () => client.publish('browser/echo', 'hello from the page', { qos: 1 }));
  });
  client.on('message', (topic, payload) => {
    document.getElementById('out').textContent += topic + ' ' + payload.toString() + '\\n';
  });
  client.on('error', (error) => { document.getElementById('state').textContent = 'error: ' + error.message; });
</script></body></html>`;

function findChromium() {
  for (const dir of (process.env.PATH || '').split(':')) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch (_) {}
    }
  }
  return null;
}

async function main() {
  const chromium = findChromium();
  if (!chromium) throw new Error('chromium is not on PATH; scripts/packages.sh test installs it');
  const server = http.createServer((request, response) => {
    if (request.url === '/mqtt.min.js') {
      response.writeHead(200, { 'Content-Type': 'text/javascript' });
      return response.end(bundle);
    }
    response.writeHead(200, { 'Content-Type': 'text/html' });
    response.end(page);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kx-chromium-'));
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`, '--remote-debugging-pipe'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({ executablePath: chromium, ignoreDefaultArgs: true, args, pipe: true });
  try {
    const tab = await browser.newPage();
    await tab.goto(`http://127.0.0.1:${server.address().port}/`);
    await tab.waitForFunction(() => document.getElementById('out').textContent.length > 0, { timeout: 20000 });
    const state = await tab.$eval('#state', (element) => element.textContent);
    const out = await tab.$eval('#out', (element) => element.textContent);
    console.log(`page state: ${state}`);
    console.log(`page received: ${out.trim()}`);
  } finally {
    await browser.close();
    server.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

setTimeout(() => {
  console.log('FAILED: timed out');
  process.exit(1);
}, 60000).unref();
main().then(
  () => process.exit(0),
  (error) => {
    console.log(`FAILED: ${error.message}`);
    process.exit(1);
  },
);
