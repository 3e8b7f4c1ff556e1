// The orders page's pure modules under node --test: masking rules and the access-token check.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import {
  clampMaskTail, escapeRegExp, maskTailRaw, maskVinRaw, replaceLiteral, shouldMaskSensitiveToken,
} from "../../web/js/privacy-mask.js";
import {
  ensureAccessToken, extractRefreshErrorCode, isInvalidRefreshError,
} from "../../web/js/auth-session.js";
import { errorText } from "../../web/js/util.js";

describe("privacy masks", () => {
  it("clamps tail lengths", () => {
    const cases = [
      [7, 6, 6], [2.4, 6, 3], [4.5, 6, 5], ["abc", 9, 6], [null, 9, 3], ["", 6, 3], ["8", 9, 8],
      [Infinity, 9, 6],
    ];
    for (const [value, max, expected] of cases) {
      assert.equal(clampMaskTail(value, max), expected, `${value} max ${max}`);
    }
    // The maximum defaults to the VIN range.
    assert.equal(clampMaskTail(7), 6);
    assert.equal(clampMaskTail("4"), 4);
  });

  it("decides which values are identifiers", () => {
    const cases = [
      [undefined, 6, false], [null, 6, false], ["N/A", 3, false], ["Unknown", 3, false],
      ["  ", 3, false], ["AB CD EF GH", 3, false], ["ABCDEF", 6, false], ["ABCDEFG", 6, true],
      [1234567, 6, true],
    ];
    for (const [value, tail, expected] of cases) {
      assert.equal(shouldMaskSensitiveToken(value, tail), expected, String(value));
    }
  });

  it("masks tails and the VIN check digit", () => {
    const vin = "5YJ3E7EB9NF123456";
    assert.equal(maskVinRaw(vin, 6), "5YJ3E7EBXNFXXXXXX");
    assert.equal(maskVinRaw(vin, 3), "5YJ3E7EBXNF123XXX");
    assert.equal(maskTailRaw("RN123456789", 9), "RNXXXXXXXXX");
    assert.equal(maskTailRaw("ABC", 6), "XXXXXX");
    assert.equal(maskTailRaw("ABCDEFG", 0), "ABCDEFG");
    assert.equal(maskTailRaw("", 6), "");
    assert.equal(maskVinRaw("ABCD", 6), "XXXXXX");
  });

  it("escapes every special character for literal matching", () => {
    const text = ".*+?^${}()|[]\\";
    assert.ok(new RegExp(`^${escapeRegExp(text)}$`).test(text));
  });

  it("replaces every literal occurrence and nothing for an empty text", () => {
    const cases = [
      ["RN1.3 and RN1.3, not RN143", "RN1.3", "RNXXX", "RNXXX and RNXXX, not RN143"],
      ["price $& 12", "12", "$&", "price $& $&"],
      ["unchanged", "", "X", "unchanged"],
      ["same", "same", "same", "same"],
    ];
    for (const [text, plain, masked, expected] of cases) {
      assert.equal(replaceLiteral(text, plain, masked), expected, `${plain} in ${text}`);
    }
  });
});

describe("error texts", () => {
  it("shows error objects as code and detail, never [object Object]", () => {
    const cases = [
      ["plain", "plain"],
      [{ code: "auth_refresh.failed", detail: "400:bad" }, "auth_refresh.failed: 400:bad"],
      [{ code: "x" }, "x"],
      [{ detail: { a: 1 } }, '{"a":1}'],
      [new Error("boom"), "boom"],
      [{ other: 1 }, '{"other":1}'],
    ];
    for (const [err, expected] of cases) assert.equal(errorText(err), expected);
  });
});

describe("access token", () => {
  // A scripted invoke: answers by command, records the calls.
  function script(table) {
    const calls = [];
    const invoke = async (cmd, args) => {
      calls.push([cmd, args]);
      const answer = table[cmd];
      if (answer instanceof Error) throw answer.cause;
      return typeof answer === "function" ? answer(args) : answer;
    };
    return { calls, invoke };
  }
  const fail = (value) => new Error("reject", { cause: value });

  it("reads refresh error codes from objects and texts", () => {
    const cases = [
      [{ code: " AUTH_REFRESH.LOGIN_REQUIRED " }, "auth_refresh.login_required", true],
      [{ code: "auth_refresh.failed", detail: "login_required" }, "auth_refresh.failed", false],
      ["token endpoint: 400: REFRESH_TOKEN IS INVALID", "auth_refresh.refresh_token_invalid", true],
      ["error=login_required", "auth_refresh.login_required", true],
      ["x auth_refresh.refresh_token_invalid", "auth_refresh.refresh_token_invalid", true],
      ["5xx", "", false],
    ];
    for (const [err, code, relogin] of cases) {
      assert.equal(extractRefreshErrorCode(err), code);
      assert.equal(isInvalidRefreshError(err), relogin);
    }
  });

  it("walks saved tokens, validity and refresh", async () => {
    await assert.rejects(ensureAccessToken({}), /requires an invoke function/);
    const cases = [
      { name: "no tokens", table: { auth_get_saved_tokens: null }, token: null,
        cmds: ["auth_get_saved_tokens"] },
      { name: "valid", table: { auth_get_saved_tokens: { access_token: "A", refresh_token: "R" },
        auth_is_token_valid: true }, token: "A", cmds: ["auth_get_saved_tokens", "auth_is_token_valid"] },
      { name: "expired without refresh token", table: { auth_get_saved_tokens: { access_token: "A" },
        auth_is_token_valid: false }, token: null, cmds: ["auth_get_saved_tokens", "auth_is_token_valid"] },
      { name: "refreshed", table: { auth_get_saved_tokens: { access_token: "A", refresh_token: "R" },
        auth_is_token_valid: false, auth_refresh_token: { access_token: "B" } }, token: "B",
        cmds: ["auth_get_saved_tokens", "auth_is_token_valid", "auth_refresh_token"] },
      { name: "no access token goes to the refresh", table: { auth_get_saved_tokens: { refresh_token: "R" },
        auth_refresh_token: { access_token: "B" } }, token: "B",
        cmds: ["auth_get_saved_tokens", "auth_refresh_token"] },
      { name: "re-login code signs out", table: { auth_get_saved_tokens: { access_token: "A", refresh_token: "R" },
        auth_is_token_valid: false, auth_refresh_token: fail({ code: "auth_refresh.login_required", detail: "x" }),
        tokens_delete: fail("locked") }, token: null, expired: true,
        cmds: ["auth_get_saved_tokens", "auth_is_token_valid", "auth_refresh_token", "tokens_delete"] },
    ];
    for (const c of cases) {
      const { calls, invoke } = script(c.table);
      let expired = false;
      const token = await ensureAccessToken({ invoke, onSessionExpired: () => { expired = true; } });
      assert.equal(token, c.token, c.name);
      assert.deepEqual(calls.map(([cmd]) => cmd), c.cmds, c.name);
      assert.equal(expired, Boolean(c.expired), c.name);
    }
    const refresh = script({ auth_get_saved_tokens: { access_token: "A", refresh_token: "R" },
      auth_is_token_valid: false, auth_refresh_token: { access_token: "B" } });
    await ensureAccessToken({ invoke: refresh.invoke });
    assert.deepEqual(refresh.calls[2][1], { refreshToken: "R", save: true });
  });

  it("passes other refresh failures on and keeps the tokens", async () => {
    const { calls, invoke } = script({ auth_get_saved_tokens: { access_token: "A", refresh_token: "R" },
      auth_is_token_valid: false, auth_refresh_token: fail({ code: "auth_refresh.failed", detail: "5xx" }) });
    await assert.rejects(ensureAccessToken({ invoke }), (err) => err.code === "auth_refresh.failed");
    assert.ok(!calls.some(([cmd]) => cmd === "tokens_delete"));
  });
});
