// One readable text for any error a command or a page step gives: texts as they are, error
// objects of the native side ({code, detail}) as "code: detail", never "[object Object]".

export function errorText(err) {
  if (err === undefined || err === null) return String(err);
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message || String(err);
  if (typeof err === "object") {
    const code = typeof err.code === "string" ? err.code.trim() : "";
    const detail = err.detail === undefined || err.detail === null ? "" : describeDetail(err.detail);
    if (code && detail) return `${code}: ${detail}`;
    if (code) return code;
    if (detail) return detail;
    if (typeof err.message === "string" && err.message) return err.message;
    if (typeof err.error === "string" && err.error) return err.error;
    try {
      const json = JSON.stringify(err);
      if (json !== undefined) return json;
    } catch {
      // Falls through to the plain text form.
    }
  }
  return String(err);
}

function describeDetail(detail) {
  if (typeof detail === "string") return detail.trim();
  try {
    return JSON.stringify(detail) ?? String(detail);
  } catch {
    return String(detail);
  }
}
