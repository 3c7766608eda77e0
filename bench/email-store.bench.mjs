#!/usr/bin/env node
// Email store figures with 100,000 messages: thread grouping + sort, one markAsRead and one
// toggleStar store update (the daemon call answers at once). Medians over several runs.
//
//   node bench/email-store.bench.mjs [--messages 100000] [--runs 30]
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { performance } from 'node:perf_hooks';
import { createServer } from 'vite';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, value, i, all) => (i % 2 === 0 ? [...pairs, [value.replace(/^--/, ''), all[i + 1]]] : pairs), []),
);
const COUNT = Number(args.messages ?? 100_000);
const RUNS = Number(args.runs ?? 30);

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

function messages(count) {
  const out = [];
  const start = Date.UTC(2026, 0, 1);
  for (let i = 0; i < count; i += 1) {
    // Threads of one to five messages, senders from a pool of 500.
    const thread = Math.floor(i / (1 + (i % 5)));
    out.push({
      id: String(i),
      threadId: `t${thread}`,
      mailboxIds: { INBOX: true },
      keywords: i % 3 === 0 ? {} : { $seen: true },
      size: 0,
      receivedAt: new Date(start + ((i * 7919) % count) * 60_000).toISOString(),
      from: [{ name: `Sender ${i % 500}`, email: `sender${i % 500}@example.com` }],
      to: [{ email: 'me@example.com' }],
      subject: `Message ${i}`,
      preview: 'Lorem ipsum dolor sit amet',
      hasAttachment: i % 17 === 0,
    });
  }
  return out;
}

const vite = await createServer({ configFile: path.join(ROOT, 'web/vite.config.ts'), root: ROOT, logLevel: 'error', server: { middlewareMode: true, hmr: false }, appType: 'custom' });
try {
  const { groupIntoThreads, sortThreadsByLatest } = await vite.ssrLoadModule(path.join(ROOT, 'mail-dashboard/src/lib/thread-utils.ts'));
  const { useEmailStore } = await vite.ssrLoadModule(path.join(ROOT, 'mail-dashboard/src/stores/email-store.ts'));
  const emails = messages(COUNT);

  // Regrouping the same records (what the list does after each store change) and grouping
  // records seen for the first time (after a load).
  const grouping = [];
  const coldGrouping = [];
  let threads = 0;
  for (let r = 0; r < Math.min(RUNS, 15); r += 1) {
    const fresh = emails.map((e) => ({ ...e }));
    let t0 = performance.now();
    sortThreadsByLatest(groupIntoThreads(fresh));
    coldGrouping.push(performance.now() - t0);
    t0 = performance.now();
    threads = sortThreadsByLatest(groupIntoThreads(emails)).length;
    grouping.push(performance.now() - t0);
  }

  const client = { markAsRead: async () => {}, toggleStar: async () => {} };
  const inbox = { id: 'INBOX', originalId: 'INBOX', name: 'Inbox', role: 'inbox', sortOrder: 0, totalEmails: COUNT, unreadEmails: Math.ceil(COUNT / 3), totalThreads: 0, unreadThreads: 0, isSubscribed: true, myRights: {} };
  useEmailStore.setState({ emails, mailboxes: [inbox], selectedMailbox: 'INBOX' });
  const store = () => useEmailStore.getState();
  const unread = emails.filter((e) => !e.keywords.$seen).map((e) => e.id);

  const reads = [];
  const stars = [];
  for (let r = 0; r < RUNS; r += 1) {
    // Spread the messages over the list, the last ones included.
    const id = unread[Math.floor(((r + 1) / RUNS) * (unread.length - 1))];
    let t0 = performance.now();
    await store().markAsRead(client, id, true);
    reads.push(performance.now() - t0);
    t0 = performance.now();
    await store().toggleStar(client, id);
    stars.push(performance.now() - t0);
  }
  if (store().emails.filter((e) => e.keywords.$flagged).length !== RUNS) throw new Error('toggleStar did not apply');

  const ms = (x) => `${x.toFixed(2)} ms`;
  console.log(`messages: ${COUNT}, threads: ${threads}, runs: ${RUNS}`);
  console.log(`groupIntoThreads + sortThreadsByLatest  median ${ms(median(grouping))}  (target <= 150 ms)`);
  console.log(`  the same, records never grouped before median ${ms(median(coldGrouping))}`);
  console.log(`markAsRead store update                 median ${ms(median(reads))}  (target <= 5 ms)`);
  console.log(`toggleStar store update                 median ${ms(median(stars))}  (target <= 5 ms)`);
} finally {
  await vite.close();
}
