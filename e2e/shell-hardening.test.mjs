/* global window */
// The real window: malformed messages posted straight into the shell's binding are refused or
// dropped, the shell keeps running, and it answers gui_api_base afterwards.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchApp, removeSandbox } from './harness.mjs';

const portOf = (address) => Number(address.slice(address.lastIndexOf(':') + 1));

describe('messages from the page that the shell cannot take', () => {
  let app;
  before(async () => {
    app = await launchApp();
  });
  after(async () => {
    if (app) {
      const { sandbox } = app;
      await app.close();
      await removeSandbox(sandbox);
    }
  });

  test('posted straight to the binding, they leave the shell running', async () => {
    const outcome = await app.page.evaluate(async () => {
      const post = window.__pavoShellPost;
      const deep = '['.repeat(300000) + ']'.repeat(300000);
      for (const text of [
        '{"id":900001,"cmd":5}',
        '{"id":900002,"cmd":null,"args":{}}',
        '{"id":900003,"cmd":{"a":1}}',
        `{"id":900004,"cmd":"gui_api_base","args":${deep}}`,
        '{"id":900005,"cmd":"gui_api_base","args":{"a":"\\ud800"}}',
        '{"id":900006,"cmd":"gui_api_base","args":{"a":"\ud800"}}',
        deep,
        '{"id":',
      ]) {
        post(text);
      }
      // The same faults through the page's own invoke, whose promises must settle.
      const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
      const rewritten = async (rewrite) => {
        window.__pavoShellPost = (text) => post(rewrite(text));
        try {
          return await settle(window.__PAVO_SHELL__.invoke('gui_api_base'));
        } finally {
          window.__pavoShellPost = post;
        }
      };
      return {
        cmdNumber: await rewritten((t) => t.replace('"cmd":"gui_api_base"', '"cmd":5')),
        deep: await rewritten((t) => t.replace('"args":{}', `"args":${deep}`)),
        loneSurrogate: await settle(window.__PAVO_SHELL__.invoke('gui_api_base', { a: '\ud800' })),
      };
    });
    assert.deepEqual(outcome.cmdNumber, { err: 'The page sent a command without a name' });
    assert.deepEqual(outcome.deep, {
      err: 'Command "gui_api_base" has arguments nested too deeply (more than 128 levels)',
    });
    assert.deepEqual(outcome.loneSurrogate, {
      err: 'Command "gui_api_base" was sent with text that is not valid Unicode',
    });
    assert.equal(app.proc.status, null, 'the shell is still running');
    const port = portOf(app.env.MAIL_MCP_GUI_HTTP_ADDR);
    assert.deepEqual(await app.invoke('gui_api_base'), { ok: true, value: `http://127.0.0.1:${port}` });
  });
});
