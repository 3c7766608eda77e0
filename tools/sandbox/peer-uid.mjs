// Who owns the far end of a TCP connection on this machine, from the kernel's socket tables
// (/proc/net/tcp and /proc/net/tcp6), and a gate that lets a server take connections of its
// own user only. Other users of the machine reach a loopback port as easily as we do.
import fs from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';

const TABLES = ['/proc/net/tcp', '/proc/net/tcp6'];
const TIME_WAIT = '06';
const LISTEN = '0A';

// The 4 or 16 bytes of a numeric IP address.
function addressBytes(ip) {
  if (net.isIPv4(ip)) return ip.split('.').map(Number);
  if (!net.isIPv6(ip)) return null;
  const [head, tail = ''] = ip.split('::');
  const groups = (text) => (text === '' ? [] : text.split(':'));
  let front = groups(head);
  let back = groups(tail);
  // A dotted IPv4 tail (::ffff:127.0.0.1) stands for two groups.
  const dotted = (list) => {
    const last = list.at(-1);
    if (!last || !net.isIPv4(last)) return list;
    const b = last.split('.').map(Number);
    return [...list.slice(0, -1), ((b[0] << 8) | b[1]).toString(16), ((b[2] << 8) | b[3]).toString(16)];
  };
  if (ip.includes('::')) back = dotted(back);
  else front = dotted(front);
  const all = [...front, ...Array(8 - front.length - back.length).fill('0'), ...back];
  return all.flatMap((group) => {
    const value = parseInt(group, 16);
    return [value >> 8, value & 0xff];
  });
}

// The tables print each 32-bit word of an address as the number it is in this machine's byte
// order, then the port: "0100007F:1F90" is 127.0.0.1:8080 on a little-endian machine.
function tableEndpoint(bytes, port) {
  const little = os.endianness() === 'LE';
  let text = '';
  for (let i = 0; i < bytes.length; i += 4) {
    const word = Buffer.from(bytes.slice(i, i + 4));
    text += (little ? word.readUInt32LE(0) : word.readUInt32BE(0)).toString(16).toUpperCase().padStart(8, '0');
  }
  return `${text}:${port.toString(16).toUpperCase().padStart(4, '0')}`;
}

const MAPPED_PREFIX = [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff];

// The ways the kernel may name a socket whose own end is `local` and whose far end is `remote`
// (as {address, port}): IPv4 in /proc/net/tcp, or IPv4-mapped IPv6 in /proc/net/tcp6 for a
// dual-stack socket, or plain IPv6.
function tableNames(local, remote) {
  let a = addressBytes(local.address);
  let b = addressBytes(remote.address);
  if (!a || !b) return [];
  const unmap = (bytes) => (bytes.length === 16 && MAPPED_PREFIX.every((v, i) => bytes[i] === v) ? bytes.slice(12) : bytes);
  a = unmap(a);
  b = unmap(b);
  if (a.length !== b.length) return [];
  if (a.length === 16) return [{ table: 1, local: tableEndpoint(a, local.port), remote: tableEndpoint(b, remote.port) }];
  return [
    { table: 0, local: tableEndpoint(a, local.port), remote: tableEndpoint(b, remote.port) },
    { table: 1, local: tableEndpoint([...MAPPED_PREFIX, ...a], local.port), remote: tableEndpoint([...MAPPED_PREFIX, ...b], remote.port) },
  ];
}

// In one table's text: the uid of the live socket with that local and remote end (a socket in
// TIME_WAIT, a listener or a socket without an inode has no owner any more), or null.
export function findSocketUid(table, local, remote) {
  for (const line of table.split('\n')) {
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
    const f = line.trim().split(/\s+/);
    if (f.length < 10 || !f[0].endsWith(':')) continue;
    if (f[1] !== local || f[2] !== remote || f[3] === TIME_WAIT || f[3] === LISTEN || f[9] === '0') continue;
    const uid = Number(f[7]);
    return Number.isInteger(uid) ? uid : null;
  }
  return null;
}

async function readTable(index) {
  try {
    return await fs.readFile(TABLES[index], 'utf8');
  } catch {
    return '';
  }
}

// The owner of the client end of `socket`, a connection this process accepted; null when it
// cannot be found (the client is gone or closing).
export async function peerUid(socket) {
  const client = { address: socket.remoteAddress, port: socket.remotePort };
  const server = { address: socket.localAddress, port: socket.localPort };
  if (!client.address || !server.address) return null;
  const texts = [];
  for (const name of tableNames(client, server)) {
    texts[name.table] ??= await readTable(name.table);
    const uid = findSocketUid(texts[name.table], name.local, name.remote);
    if (uid !== null) return uid;
  }
  return null;
}

// Makes `server` (a net.Server or http.Server, before it listens) take only connections whose
// client belongs to `uid` (this process's user by default). Every connection is held unread
// until its owner is known; any other user's, or one whose owner cannot be found, is closed
// before a byte of it is read.
export function admitOnlyOwner(server, uid = process.geteuid()) {
  server.pauseOnConnect = true;
  const take = server.listeners('connection');
  server.removeAllListeners('connection');
  server.on('connection', (socket) => {
    peerUid(socket).then(
      (owner) => {
        if (owner !== uid || !server.listening || socket.destroyed) {
          socket.destroy();
          return;
        }
        for (const listener of take) listener.call(server, socket);
        socket.resume();
      },
      () => socket.destroy(),
    );
  });
  return server;
}
