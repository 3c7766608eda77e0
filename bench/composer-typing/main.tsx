// Mounts the composer replying to a message whose text is about 200 KB, for the typing bench.
import { createRoot } from 'react-dom/client';
import { EmailComposer } from '@mail-dashboard/components/email/email-composer';
import type { AnsweredEmail } from '@mail-dashboard/components/email/composer-logic';
import '../../web/src/main.css';

const line = '가나다라마바사 The quick brown fox jumps over the lazy dog. 0123456789 ';
const text = Array.from({ length: Math.ceil(200_000 / (line.length + 1)) }, (_, i) => `${i}: ${line}`).join('\n');

const answered: AnsweredEmail = {
  id: 'big',
  threadId: 'big',
  mailboxIds: { INBOX: true },
  keywords: {},
  size: text.length,
  receivedAt: '2026-03-02T09:05:00Z',
  from: [{ name: 'Sender', email: 'sender@example.com' }],
  to: [{ email: 'me@example.com' }],
  subject: 'Large quote',
  preview: '',
  hasAttachment: false,
  bodyValues: { text: { value: text } },
};

declare global {
  interface Window {
    __saves: number;
  }
}
window.__saves = 0;

const quote = `\n\n---\nOn ${new Date(answered.receivedAt).toLocaleString()}, Sender wrote:\n\n${text.split('\n').map((l) => `> ${l}`).join('\n')}`;
const plain = new URLSearchParams(window.location.search).has('plain');

createRoot(document.getElementById('root')!).render(
  plain ? (
    // The browser's own cost: an uncontrolled text area holding the same text.
    <textarea aria-label="메시지를 작성하세요..." defaultValue={quote} style={{ width: '100%', height: '100%' }} />
  ) : (
  <EmailComposer
    mode="reply"
    originalEmail={answered}
    onSend={async () => {}}
    onClose={() => {}}
    onSaveDraft={async () => {
      window.__saves += 1;
      return 'draft-1';
    }}
    className="h-full"
  />
  ),
);
