// @vitest-environment node
// The sandbox identity service's contract: registration, authorization with PKCE, token
// exchange, rotating and idempotent refresh, user info, and the control API's scripts.
import { createHash, randomBytes } from 'node:crypto';
import { mkdtemp, rm, stat } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';

import { startIdentityService } from './control.mjs';

const services = [];
afterEach(async () => {
  while (services.length) await services.pop().stop();
});

async function start(options) {
  const service = await startIdentityService(options);
  services.push(service);
  return service;
}

const form = (fields) => new URLSearchParams(fields).toString();
const post = (service, route, fields) =>
  fetch(`${service.issuer}${route}`, {
    method: 'POST',
    headers: { 'content-type': 'application/x-www-form-urlencoded' },
    body: form(fields),
  });

async function signIn(service, { verifier = randomBytes(48).toString('base64url') } = {}) {
  const redirectUri = 'http://127.0.0.1:43210/callback';
  const registered = await fetch(`${service.issuer}/oauth2/register`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ client_name: 'Test', redirect_uris: [redirectUri], token_endpoint_auth_method: 'none' }),
  });
  expect(registered.status).toBe(201);
  const { client_id: clientId } = await registered.json();
  const challenge = createHash('sha256').update(verifier).digest('base64url');
  const query = form({
    response_type: 'code',
    client_id: clientId,
    redirect_uri: redirectUri,
    scope: 'openid profile email offline_access',
    state: 'state+/=',
    code_challenge: challenge,
    code_challenge_method: 'S256',
  });
  const authorized = await fetch(`${service.issuer}/oauth2/authorize?${query}`, { redirect: 'manual' });
  expect(authorized.status).toBe(302);
  const location = new URL(authorized.headers.get('location'));
  return { clientId, redirectUri, verifier, location };
}

describe('sandbox identity service', () => {
  it('signs in with PKCE and answers user info for the token', async () => {
    const service = await start();
    const { clientId, redirectUri, verifier, location } = await signIn(service);
    expect(location.origin + location.pathname).toBe(redirectUri);
    expect(location.searchParams.get('state')).toBe('state+/=');
    const code = location.searchParams.get('code');

    const wrong = await post(service, '/oauth2/token', {
      grant_type: 'authorization_code', client_id: clientId, code, redirect_uri: redirectUri, code_verifier: `${verifier}x`,
    });
    expect(wrong.status).toBe(400);

    const second = await signIn(service, { verifier });
    const exchanged = await post(service, '/oauth2/token', {
      grant_type: 'authorization_code',
      client_id: second.clientId,
      code: second.location.searchParams.get('code'),
      redirect_uri: redirectUri,
      code_verifier: verifier,
    });
    expect(exchanged.status).toBe(200);
    const tokens = await exchanged.json();
    expect(tokens.expires_in).toBeGreaterThanOrEqual(1);
    const claims = JSON.parse(Buffer.from(tokens.access_token.split('.')[1], 'base64url').toString());
    expect(claims).toMatchObject({ iss: service.issuer, sub: 'sandbox-user-1', client_id: second.clientId });

    const info = await fetch(`${service.issuer}/userinfo`, { headers: { authorization: `Bearer ${tokens.access_token}` } });
    expect(await info.json()).toEqual({
      sub: 'sandbox-user-1', email: 'user@sandbox.test', name: 'Sandbox User', preferred_username: 'sandbox',
    });
    expect((await fetch(`${service.issuer}/userinfo`)).status).toBe(401);
  });

  it('rotates refresh tokens and repeats the answer for a repeated attempt id', async () => {
    const service = await start();
    const session = await service.signedInSession();
    const fields = { grant_type: 'refresh_token', client_id: session.client_id, refresh_token: session.refresh_token, kelvo_refresh_attempt: 'a1' };
    const first = await (await post(service, '/oauth2/token', fields)).json();
    const again = await (await post(service, '/oauth2/token', fields)).json();
    expect(again).toEqual(first);
    expect(first.refresh_token).not.toBe(session.refresh_token);
    const reused = await post(service, '/oauth2/token', { ...fields, kelvo_refresh_attempt: 'a2' });
    expect(reused.status).toBe(400);
  });

  it('redirects with a scripted error and the unchanged state', async () => {
    const service = await start();
    await service.script('/oauth2/authorize', [{ error: 'access_denied' }]);
    const { location } = await signIn(service);
    expect(location.searchParams.get('error')).toBe('access_denied');
    expect(location.searchParams.get('code')).toBeNull();
    expect(location.searchParams.get('state')).toBe('state+/=');
  });

  it('answers scripted statuses in turn and records what was sent', async () => {
    const service = await start();
    await service.script('/userinfo', [{ status: 503, body: 'down' }, { status: 200, body: { sub: 'x' } }]);
    const statuses = [];
    for (let i = 0; i < 3; i += 1) statuses.push((await fetch(`${service.issuer}/userinfo`, { headers: { authorization: 'Bearer t' } })).status);
    expect(statuses).toEqual([503, 200, 401]);
    const seen = await service.requests('/userinfo');
    expect(seen.map((r) => r.headers.authorization)).toEqual(['Bearer t', 'Bearer t', 'Bearer t']);
  });
});

describe('sandbox identity service with a data folder', () => {
  it('still knows the registered client, the tokens and the user after a restart', async () => {
    const dataDir = await mkdtemp(path.join(tmpdir(), 'pavo-identity-'));
    try {
      const first = await start({ dataDir });
      const { clientId, redirectUri } = await signIn(first);
      await first.setUser({ sub: 'sandbox-user-1', email: 'kept@sandbox.test' });
      const session = await first.signedInSession();
      const { port } = first;
      await first.stop();
      expect((await stat(path.join(dataDir, 'identity-state.json'))).mode & 0o777).toBe(0o600);

      const second = await start({ dataDir, port });
      // The app's saved client signs in again: no "unknown client or redirect_uri".
      const again = await fetch(
        `${second.issuer}/oauth2/authorize?${form({ response_type: 'code', client_id: clientId, redirect_uri: redirectUri, state: 's', code_challenge: 'c', code_challenge_method: 'S256' })}`,
        { redirect: 'manual' },
      );
      expect(again.status).toBe(302);
      expect(new URL(again.headers.get('location')).searchParams.get('code')).toBeTruthy();
      const info = await fetch(`${second.issuer}/userinfo`, { headers: { authorization: `Bearer ${session.access_token}` } });
      expect(await info.json()).toMatchObject({ sub: 'sandbox-user-1', email: 'kept@sandbox.test' });
      const refreshed = await post(second, '/oauth2/token', { grant_type: 'refresh_token', client_id: session.client_id, refresh_token: session.refresh_token });
      expect(refreshed.status).toBe(200);
    } finally {
      await rm(dataDir, { recursive: true, force: true });
    }
  });

  it('without a data folder a restart is a fresh service', async () => {
    const first = await start();
    const { clientId, redirectUri } = await signIn(first);
    const { port } = first;
    await first.stop();
    const second = await start({ port });
    const query = form({ response_type: 'code', client_id: clientId, redirect_uri: redirectUri, code_challenge: 'c', code_challenge_method: 'S256' });
    expect((await fetch(`${second.issuer}/oauth2/authorize?${query}`, { redirect: 'manual' })).status).toBe(400);
  });
});
