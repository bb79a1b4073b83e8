// Fixture script: the real page is built by the UI.
window.deviceWebClient = { version: 1 };
