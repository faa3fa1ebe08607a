// The backend and the local engine as the bridge's load test and the window bench see them: one loopback
// HTTP server that answers the agent's health check and engine probe, takes the agent's WebSocket
// connection, greets it with "connected" and then pushes numbered backend messages on demand, which the
// program's bridge turns into page events. It also hands out the folders and environment of a node whose
// onboarding is done, so the program starts the agent at once. Node's built-ins only (a minimal WebSocket
// server: text frames out, the client's frames read for pings and closes).
import { createHash } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';

// The backend message type the bridge forwards as a page event of the same name.
export const STREAM_EVENT = 'bridge:event';
// The type of the flood's messages, one the agent knows nothing of: each reaches the page as an event.
export const FLOOD_EVENT = 'bridge:flood';
export const NODE_ID = 'bridge-node';

const WS_GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';

function frame(opcode, payload) {
  const body = Buffer.isBuffer(payload) ? payload : Buffer.from(payload);
  let head;
  if (body.length < 126) {
    head = Buffer.from([0x80 | opcode, body.length]);
  } else if (body.length < 65536) {
    head = Buffer.alloc(4);
    head[0] = 0x80 | opcode;
    head[1] = 126;
    head.writeUInt16BE(body.length, 2);
  } else {
    head = Buffer.alloc(10);
    head[0] = 0x80 | opcode;
    head[1] = 127;
    head.writeBigUInt64BE(BigInt(body.length), 2);
  }
  return Buffer.concat([head, body]);
}

// Reads the client's (masked) frames from `socket`: answers pings, echoes a close and ends the socket.
function readFrames(socket) {
  let pending = Buffer.alloc(0);
  socket.on('data', (chunk) => {
    pending = Buffer.concat([pending, chunk]);
    for (;;) {
      if (pending.length < 2) return;
      const opcode = pending[0] & 0x0f;
      let length = pending[1] & 0x7f;
      let at = 2;
      if (length === 126) {
        if (pending.length < 4) return;
        length = pending.readUInt16BE(2);
        at = 4;
      } else if (length === 127) {
        if (pending.length < 10) return;
        length = Number(pending.readBigUInt64BE(2));
        at = 10;
      }
      const masked = (pending[1] & 0x80) !== 0;
      const end = at + (masked ? 4 : 0) + length;
      if (pending.length < end) return;
      const payload = Buffer.from(pending.subarray(at + (masked ? 4 : 0), end));
      if (masked) {
        for (let i = 0; i < payload.length; ++i) payload[i] ^= pending[at + (i % 4)];
      }
      pending = pending.subarray(end);
      if (opcode === 0x9) socket.write(frame(0xa, payload));
      if (opcode === 0x8) {
        socket.end(frame(0x8, payload));
        return;
      }
    }
  });
}

export class BridgePeer {
  constructor() {
    this.sockets = [];
    this.upgrades = 0;
    this.server = http.createServer((req, res) => this.answer(req, res));
    this.server.on('upgrade', (req, socket) => this.accept(req, socket));
  }

  async start() {
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.base = `http://127.0.0.1:${this.server.address().port}`;
    return this;
  }

  close() {
    for (const socket of this.sockets) socket.destroy();
    this.server.closeAllConnections?.();
    return new Promise((resolve) => this.server.close(() => resolve()));
  }

  answer(req, res) {
    const json = (status, body) => {
      res.writeHead(status, { 'content-type': 'application/json' });
      res.end(JSON.stringify(body));
    };
    if (req.method === 'GET' && req.url === '/api/v1/health') return json(200, { status: 'ok' });
    if (req.method === 'GET' && req.url === '/api/tags') return json(200, { models: [] });
    return json(404, { error: { message: 'not found' } });
  }

  accept(req, socket) {
    const key = req.headers['sec-websocket-key'];
    if (typeof key !== 'string') {
      socket.destroy();
      return;
    }
    const accept = createHash('sha1').update(key + WS_GUID).digest('base64');
    socket.write(
      'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
        `Sec-WebSocket-Accept: ${accept}\r\n\r\n`,
    );
    socket.setNoDelay(true);
    socket.on('error', () => {});
    readFrames(socket);
    this.sockets.push(socket);
    this.upgrades += 1;
    socket.write(frame(0x1, JSON.stringify({ type: 'connected', data: {} })));
  }

  // The agent's current connection, once it has one.
  connected() {
    return this.sockets.some((socket) => !socket.destroyed);
  }

  // Sends `count` messages {type: STREAM_EVENT, data: {seq}} on the newest connection, from `first` on,
  // waiting for the socket to drain as it fills. Resolves with the number written.
  async push(count, first = 0) {
    const socket = this.sockets.findLast((s) => !s.destroyed);
    if (!socket) throw new Error('the agent has no WebSocket connection');
    for (let seq = first; seq < first + count; ++seq) {
      const more = socket.write(frame(0x1, JSON.stringify({ type: STREAM_EVENT, data: { seq } })));
      if (!more) await new Promise((resolve) => socket.once('drain', resolve));
    }
    return count;
  }


  // Sends small messages {type: FLOOD_EVENT, data: {}} on the newest connection for `ms`, as fast as the agent
  // reads them (a chunk of many frames at a time, waiting for the socket to drain as it fills). Resolves with
  // the number written, once the time is up (the last chunk may still be on its way).
  async flood(ms) {
    const socket = this.sockets.findLast((s) => !s.destroyed);
    if (!socket) throw new Error('the agent has no WebSocket connection');
    const perChunk = 1024;
    const chunk = Buffer.concat(Array(perChunk).fill(frame(0x1, JSON.stringify({ type: FLOOD_EVENT, data: {} }))));
    const until = Date.now() + ms;
    let written = 0;
    while (Date.now() < until && !socket.destroyed) {
      written += perChunk;
      if (socket.write(chunk)) continue;
      await new Promise((resolve) => {
        const done = () => {
          clearTimeout(timer);
          socket.off('drain', done);
          socket.off('close', done);
          resolve();
        };
        const timer = setTimeout(done, Math.max(0, until - Date.now())); // a reader that stopped: the time is still up
        socket.once('drain', done);
        socket.once('close', done);
      });
    }
    return written;
  }
}

// A node whose onboarding is done, in `home`: its configuration names the node, and the environment gives
// the backend, the engine and the key, so the program starts the agent against `peer` on its own.
export function configuredNode(home, peer) {
  const config = path.join(home, 'config');
  mkdirSync(path.join(config, 'halvaro-agent'), { recursive: true });
  mkdirSync(path.join(home, 'data'), { recursive: true });
  writeFileSync(
    path.join(config, 'halvaro-agent', 'config.json'),
    JSON.stringify({ onboardingCompleted: true, nodeId: NODE_ID, nodeName: 'Bridge node' }),
  );
  return {
    XDG_CONFIG_HOME: config,
    XDG_DATA_HOME: path.join(home, 'data'),
    BACKEND_URL: peer.base,
    WS_URL: peer.base.replace('http://', 'ws://'),
    OLLAMA_URL: peer.base,
    API_KEY: 'bridge-test-key',
  };
}
