// A foreign MQTT broker for the bridge tests: aedes on 127.0.0.1 at the port given as
// the only argument. Prints "ready" once it listens, then one line per client that
// connects and per subscription, so a test can see what the bridge told it. It ends
// on SIGTERM, SIGINT, or when its standard input closes (the test that started it is gone).
'use strict'

const net = require('node:net')

async function main () {
  const port = Number(process.argv[2])
  if (!Number.isInteger(port) || port < 1 || port > 65535) {
    console.error('usage: node aedes_broker.js <port>')
    process.exit(2)
  }
  // This aedes line runs on the Node.js that Debian ships (16 and later).
  const broker = require('aedes')()
  broker.on('client', (client) => console.log(`client ${client.id}`))
  broker.on('subscribe', (subscriptions, client) => {
    for (const s of subscriptions) console.log(`subscribe ${client ? client.id : '-'} ${s.topic} ${s.qos}`)
  })
  broker.on('clientError', (client, err) => console.log(`client error ${client ? client.id : '-'}: ${err.message}`))

  const server = net.createServer(broker.handle)
  const stop = () => {
    server.close()
    broker.close(() => process.exit(0))
    setTimeout(() => process.exit(0), 1000).unref()
  }
  process.on('SIGTERM', stop)
  process.on('SIGINT', stop)
  process.stdin.on('end', stop)
  process.stdin.on('error', stop)
  process.stdin.resume()

  server.on('error', (err) => {
    console.error(`listen failed: ${err.message}`)
    process.exit(1)
  })
  server.listen(port, '127.0.0.1', () => console.log('ready'))
}

main().catch((err) => {
  console.error(err && err.stack ? err.stack : String(err))
  process.exit(1)
})
