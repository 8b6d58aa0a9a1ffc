// The upstream OpenID provider of the tests and the local quick start: npm
// oidc-provider on loopback with its development login (any name, any
// password) and three static confidential clients, each enforcing one way
// of client authentication and one ID-token algorithm:
//
//   lanyard-basic  client_secret_basic  RS256
//   lanyard-post   client_secret_post   ES256
//   lanyard-pss    client_secret_basic  PS256
//
// Their secrets are the client id followed by "-secret". Redirects may go to
// any port of 127.0.0.1 (native loopback clients, RFC 8252 §7.3). Every
// authorization request must carry a PKCE challenge (RFC 7636, S256), and its
// code is exchanged only with the matching verifier.
//
//   node provider.mjs --port N --issuer-file F [--test-controls]
//
// Listens on 127.0.0.1:N (0: any free port) and writes the issuer URL to F
// once it serves. A few fixed paths serve broken discovery documents for the
// start-up tests: /broken/not-json, /broken/other-issuer and
// /broken/plain-http (a token endpoint over plain HTTP to another host).
//
// With --test-controls, GET /test/jwks answers {"requests": <key-set
// requests so far>}; its query parameters "hide" (a key id left out of the
// published key set, empty for none) and "delay" (milliseconds each key-set
// answer is held back) change how the key set is served from then on.
import { generateKeyPairSync, randomBytes } from 'node:crypto';
import { writeFileSync, renameSync } from 'node:fs';
import http from 'node:http';
import Provider from 'oidc-provider';

const args = Object.fromEntries(process.argv.slice(2).reduce((pairs, arg, i, all) =>
  arg.startsWith('--') ? [...pairs, [arg.slice(2), all[i + 1]]] : pairs, []));
const port = Number(args.port ?? 0);

const rsa = generateKeyPairSync('rsa', { modulusLength: 2048 }).privateKey.export({ format: 'jwk' });
const ec = generateKeyPairSync('ec', { namedCurve: 'P-256' }).privateKey.export({ format: 'jwk' });
rsa.kid = 'rsa-1';
ec.kid = 'ec-1';

const redirects = ['http://127.0.0.1/register', 'http://127.0.0.1/auth', 'http://127.0.0.1/callback'];
const client = (id, method, alg) => ({
  client_id: id,
  client_secret: `${id}-secret`,
  application_type: 'native',
  redirect_uris: redirects,
  grant_types: ['authorization_code'],
  response_types: ['code'],
  token_endpoint_auth_method: method,
  id_token_signed_response_alg: alg,
});

const server = http.createServer();
server.listen(port, '127.0.0.1', () => {
  const issuer = `http://127.0.0.1:${server.address().port}`;
  const provider = new Provider(issuer, {
    clients: [
      client('lanyard-basic', 'client_secret_basic', 'RS256'),
      client('lanyard-post', 'client_secret_post', 'ES256'),
      client('lanyard-pss', 'client_secret_basic', 'PS256'),
    ],
    jwks: { keys: [rsa, ec] },
    cookies: { keys: [randomBytes(32).toString('hex')] },
    pkce: { required: () => true },
    features: { devInteractions: { enabled: true } },
    claims: { openid: ['sub'], profile: ['name'] },
    async findAccount(ctx, sub) {
      return { accountId: sub, async claims() { return { sub, name: sub }; } };
    },
  });
  provider.use(async (ctx, next) => {
    if (ctx.path === '/broken/not-json/.well-known/openid-configuration') {
      ctx.body = 'this is not a discovery document';
      return;
    }
    if (ctx.path === '/broken/other-issuer/.well-known/openid-configuration') {
      ctx.body = {
        issuer: 'http://elsewhere.invalid',
        authorization_endpoint: `${issuer}/auth`,
        token_endpoint: `${issuer}/token`,
        jwks_uri: `${issuer}/jwks`,
      };
      return;
    }
    if (ctx.path === '/broken/plain-http/.well-known/openid-configuration') {
      ctx.body = {
        issuer: `${issuer}/broken/plain-http`,
        authorization_endpoint: `${issuer}/auth`,
        token_endpoint: 'http://op.lanyard.test/token',
        jwks_uri: `${issuer}/jwks`,
      };
      return;
    }
    await next();
  });
  if ('test-controls' in args) {
    let requests = 0;
    let hidden = '';
    let delay = 0;
    provider.use(async (ctx, next) => {
      if (ctx.path === '/test/jwks') {
        if (ctx.query.hide !== undefined) hidden = ctx.query.hide;
        if (ctx.query.delay !== undefined) delay = Number(ctx.query.delay);
        ctx.body = { requests };
        return;
      }
      if (ctx.path !== '/jwks') return next();
      requests += 1;
      if (delay > 0) await new Promise((resolve) => { setTimeout(resolve, delay); });
      await next();
      if (hidden) ctx.body = { keys: ctx.body.keys.filter((key) => key.kid !== hidden) };
    });
  }
  server.on('request', provider.callback());
  const file = args['issuer-file'];
  if (file) {
    writeFileSync(`${file}.tmp`, `${issuer}\n`);
    renameSync(`${file}.tmp`, file);
  }
  console.log(`OpenID provider ${issuer}`);
});
