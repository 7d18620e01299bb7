// Stands in for the web UI when the program is built without it.
const status = document.getElementById('status');
window.__CORVALLEN_IPC__.invoke('shell:app.version').then(
  (version) => { status.textContent = `Corvallen ${version}: this build holds no web UI.`; },
  (error) => { status.textContent = `Corvallen: ${error.message}`; },
);
