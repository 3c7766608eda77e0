// A small WebSocket client for DevTools endpoints (RFC 6455 text frames, masked, no extensions),
// for tests and benchmarks that talk to the remote-debugging port without Playwright.
import crypto from 'node:crypto';
import net from 'node:net';

/** A small WebSocket client (text frames, masked, no extensions) for one DevTools endpoint. */
export async function connect(url) {
  const { hostname, port, pathname } = new URL(url);
  const socket = net.connect(Number(port), hostname);
  socket.setNoDelay(true);
  await new Promise((resolve, reject) => socket.once('connect', resolve).once('error', reject));
  const key = crypto.randomBytes(16).toString('base64');
  socket.write(
    `GET ${pathname} HTTP/1.1\r\nHost: ${hostname}:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
      `Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ${key}\r\n\r\n`,
  );
  let buffer = Buffer.alloc(0);
  let upgraded = false;
  const waiting = new Map();
  const events = [];
  let nextId = 1;
  let opened;
  const open = new Promise((resolve, reject) => (opened = { resolve, reject }));
  socket.on('data', (chunk) => {
    buffer = Buffer.concat([buffer, chunk]);
    if (!upgraded) {
      const end = buffer.indexOf('\r\n\r\n');
      if (end < 0) return;
      const head = buffer.subarray(0, end).toString();
      if (!head.startsWith('HTTP/1.1 101')) return opened.reject(new Error(head));
      const accept = crypto.createHash('sha1').update(`${key}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`).digest('base64');
      if (!head.includes(`\r\nSec-WebSocket-Accept: ${accept}`)) return opened.reject(new Error(`bad accept: ${head}`));
      upgraded = true;
      buffer = buffer.subarray(end + 4);
      opened.resolve();
    }
    for (;;) {
      if (buffer.length < 2) return;
      let size = buffer[1] & 0x7f;
      let offset = 2;
      if (size === 126) {
        if (buffer.length < 4) return;
        size = buffer.readUInt16BE(2);
        offset = 4;
      } else if (size === 127) {
        if (buffer.length < 10) return;
        size = Number(buffer.readBigUInt64BE(2));
        offset = 10;
      }
      if (buffer.length < offset + size) return;
      const opcode = buffer[0] & 0x0f;
      const payload = buffer.subarray(offset, offset + size);
      buffer = buffer.subarray(offset + size);
      if (opcode !== 1) continue;
      const message = JSON.parse(payload.toString());
      const done = waiting.get(message.id);
      if (done) {
        waiting.delete(message.id);
        done(message);
      } else {
        events.push(message);
      }
    }
  });
  await open;
  const sendFrame = (text) => {
    const payload = Buffer.from(text);
    const mask = crypto.randomBytes(4);
    const header =
      payload.length < 126
        ? Buffer.from([0x81, 0x80 | payload.length])
        : Buffer.from([0x81, 0x80 | 126, payload.length >> 8, payload.length & 0xff]);
    for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i & 3];
    socket.write(Buffer.concat([header, mask, payload]));
  };
  return {
    /** Messages that were not answers (events, errors without an id). */
    events,
    send(method, params = {}, sessionId) {
      const id = nextId++;
      const message = { id, method, params };
      if (sessionId) message.sessionId = sessionId;
      return new Promise((resolve) => {
        waiting.set(id, resolve);
        sendFrame(JSON.stringify(message));
      });
    },
    close() {
      socket.destroy();
    },
  };
}
