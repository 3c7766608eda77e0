// Placeholder until the mail screen lands: an empty region with the dashboard's inputs.
import type { ReactNode } from 'react';

export interface DisconnectedMailbox {
  /** Shown in place of the message list and viewer. */
  content: ReactNode;
  /** Shown in the sidebar's empty mailbox list. */
  sidebarContent: ReactNode;
}

export interface MailDashboardProps {
  disconnectedMailbox?: DisconnectedMailbox;
  viewportWidth?: number;
  manageDocumentTitle?: boolean;
}

export function MailDashboard({ disconnectedMailbox }: MailDashboardProps) {
  if (!disconnectedMailbox) return <div className="h-full" data-region="mail-dashboard" />;
  return (
    <div className="flex h-full min-h-0" data-region="mail-dashboard">
      <aside className="hidden w-64 shrink-0 flex-col border-r border-border bg-secondary p-4 md:flex">{disconnectedMailbox.sidebarContent}</aside>
      <main className="min-w-0 flex-1 overflow-y-auto">{disconnectedMailbox.content}</main>
    </div>
  );
}
