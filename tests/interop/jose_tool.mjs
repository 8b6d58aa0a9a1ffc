// Runs one JOSE operation with the npm "jose" package, an implementation
// independent of ours, for the protocol's interoperability tests.
// Reads one JSON request on standard input and writes one JSON answer.
import { X509Certificate, diffieHellman, generateKeyPairSync } from 'node:crypto';
import { readFileSync } from 'node:fs';
import * as jose from 'jose';

const encoder = new TextEncoder();
const decoder = new TextDecoder();
const b64url = (bytes) => Buffer.from(bytes).toString('base64url');

// A signing key for `alg`: ES keys are made fresh and their public half is
// handed back as SPKI PEM; HS256 uses a fixed secret.
async function signingKey(alg) {
  if (alg === 'HS256') return { key: encoder.encode('0123456789abcdef0123456789abcdef'), pem: '' };
  const { privateKey, publicKey } = await jose.generateKeyPair(alg, { extractable: true });
  return { key: privateKey, pem: await jose.exportSPKI(publicKey) };
}

const operations = {
  // Decrypts a compact JWE with the device's private JWK.
  async decrypt({ jwe, jwk }) {
    const key = await jose.importJWK(jwk, 'ECDH-ES');
    const { plaintext, protectedHeader } = await jose.compactDecrypt(jwe, key);
    return { plaintext: decoder.decode(plaintext), header: protectedHeader };
  },

  // Seals `plaintext` as an embedded login assertion to the server's public
  // JWK, as a Mac does: compact, ECDH-ES with A256GCM, a fresh ephemeral key
  // whose point the apu carries (len32 "APPLE" len32 04||X||Y), and the apv
  // given (base64url).
  async sealAssertion({ plaintext, jwk, kid, apv }) {
    const key = await jose.importJWK(jwk, 'ECDH-ES');
    const { privateKey, publicKey } = await jose.generateKeyPair('ECDH-ES', { crv: 'P-256', extractable: true });
    const epk = await jose.exportJWK(publicKey);
    const length = (n) => { const b = Buffer.alloc(4); b.writeUInt32BE(n); return b; };
    const point = Buffer.concat([Buffer.from([4]), Buffer.from(epk.x, 'base64url'), Buffer.from(epk.y, 'base64url')]);
    const apu = Buffer.concat([length(5), Buffer.from('APPLE'), length(point.length), point]);
    const jwe = await new jose.CompactEncrypt(encoder.encode(plaintext))
      .setProtectedHeader({ alg: 'ECDH-ES', enc: 'A256GCM', typ: 'platformsso-encrypted-login-assertion+jwt', kid })
      .setKeyManagementParameters({ epk: privateKey, apu, apv: Buffer.from(apv, 'base64url') })
      .encrypt(key);
    return { jwe };
  },

  // Verifies a compact JWS with a public JWK.
  async verify({ jws, jwk, alg }) {
    const key = await jose.importJWK(jwk, alg);
    const { payload, protectedHeader } = await jose.compactVerify(jws, key);
    return { payload: decoder.decode(payload), header: protectedHeader };
  },

  // Signs `payload` in the requested serialization. `form` is "compact",
  // "flattened", "general" or "general-two" (two signatures); `b64` false
  // signs the payload unencoded (RFC 7797); alg "none" makes an unsecured JWT.
  async sign({ alg, payload, form, b64 = true }) {
    if (alg === 'none') {
      return { token: new jose.UnsecuredJWT(JSON.parse(payload)).encode(), pem: '' };
    }
    const { key, pem } = await signingKey(alg);
    const header = b64 ? { alg } : { alg, b64: false, crit: ['b64'] };
    const bytes = encoder.encode(payload);
    if (form === 'compact') {
      return { token: await new jose.CompactSign(bytes).setProtectedHeader(header).sign(key), pem };
    }
    if (form === 'flattened') {
      return { token: JSON.stringify(await new jose.FlattenedSign(bytes).setProtectedHeader(header).sign(key)), pem };
    }
    const general = new jose.GeneralSign(bytes);
    general.addSignature(key).setProtectedHeader(header);
    if (form === 'general-two') general.addSignature(key).setProtectedHeader(header);
    return { token: JSON.stringify(await general.sign()), pem };
  },

  // The other side of a key exchange: a fresh P-256 key B, its point as
  // standard base64, and the ECDH secret of B and the certificate's key.
  async ecdh({ certificate }) {
    const cert = new X509Certificate(Buffer.from(certificate, 'base64url'));
    const b = generateKeyPairSync('ec', { namedCurve: 'P-256' });
    const jwk = b.publicKey.export({ format: 'jwk' });
    const point = Buffer.concat([Buffer.from([4]), Buffer.from(jwk.x, 'base64url'), Buffer.from(jwk.y, 'base64url')]);
    const secret = diffieHellman({ privateKey: b.privateKey, publicKey: cert.publicKey });
    return { point: point.toString('base64'), secret: secret.toString('base64') };
  },
};

const request = JSON.parse(readFileSync(0, 'utf8'));
try {
  const answer = await operations[request.op](request);
  process.stdout.write(JSON.stringify({ ok: true, ...answer }));
} catch (error) {
  process.stdout.write(JSON.stringify({ ok: false, error: String(error && (error.code || error.message)) }));
}
