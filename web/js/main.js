// Start-up of the placeholder orders page: shows the app version through the bridge.
const bridge = window.__VELK__;
const status = document.getElementById("status");
if (bridge) {
  bridge.invoke("app_version", {}).then(
    (version) => { status.textContent = `Version ${version}`; },
    (error) => { status.textContent = `Error: ${error}`; });
} else {
  status.textContent = "Running outside the app.";
}
