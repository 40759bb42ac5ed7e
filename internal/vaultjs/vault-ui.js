// The vault screens (placeholder until drawn).
var ZKVaultUI = {};
