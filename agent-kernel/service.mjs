#!/usr/bin/env node
// The agent kernel service: started by the core with --directory <private folder> --native-lease <nonce>,
// spoken to only through frames on standard input and output.
//
// Its code is compiled whole as it loads, not function by function as each is first called: the core
// starts the service at the page's first kernel call, as the page opens, well before a question,
// while a command's first call would compile its code on the way of a new account's first question
// (its Start, its first attempt and its first completion). The flag counts only for code loaded
// after it is set.
import v8 from 'node:v8';

v8.setFlagsFromString('--no-lazy');
await import('./lib/service_main.mjs');
