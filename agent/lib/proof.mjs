// The health probe's proof: shows the shell that this service is the child it
// started, because only that child was given the shell key.
import { createHmac } from 'node:crypto';

/** The label both sides put in front of the proof text (18 characters). */
export const PROOF_LABEL = 'larko-shell-proof1';

/** The text the proof is computed over. */
export function proofMessage(challenge, port) {
  return `${PROOF_LABEL}|${challenge}|127.0.0.1:${port}`;
}

/**
 * Lowercase hexadecimal HMAC-SHA256 keyed with the bytes of the key text (its
 * ASCII characters, not their decoded value) over the proof text.
 */
export function shellProof(key, challenge, port) {
  // The challenge arrives as a header value, whose characters are its bytes.
  return createHmac('sha256', Buffer.from(key, 'utf8'))
    .update(Buffer.from(proofMessage(challenge, port), 'latin1'))
    .digest('hex');
}
