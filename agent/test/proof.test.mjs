// The health proof against the vectors the shell's tests check too.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import test from 'node:test';
import { PROOF_LABEL, proofMessage, shellProof } from '../lib/proof.mjs';

const vectors = JSON.parse(readFileSync(new URL('../../tests/vectors/shell_proof.json', import.meta.url), 'utf8'));

test('the proof label is the one the shell uses', () => {
  assert.equal(PROOF_LABEL, vectors.label);
  assert.equal(PROOF_LABEL.length, 18);
});

test('every shared vector gives its message and proof', () => {
  assert.ok(vectors.cases.length > 0);
  for (const { key, challenge, port, message, proof } of vectors.cases) {
    assert.equal(proofMessage(challenge, port), message, `message for port ${port}`);
    assert.equal(shellProof(key, challenge, port), proof, `proof for port ${port}`);
  }
});
