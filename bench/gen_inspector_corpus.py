#!/usr/bin/env python3
"""Writes the fixed corpus of the inspector benchmark: chat-style JSON request
bodies of about 2 KB, 32 KB and 1 MB, each once clean and once with planted
identifiers and keys (e-mail addresses, phone numbers, card numbers, social
security numbers, cloud and AI-service keys, passwords).

The output is the same on every run (fixed seed), so figures compare.

usage: gen_inspector_corpus.py OUTPUT_DIR
"""
import json
import os
import random
import sys

SIZES = {"2k": 2 * 1024, "32k": 32 * 1024, "1m": 1024 * 1024}

WORDS = (
    "the quarterly report shows revenue growth across all regions while costs remained stable "
    "please summarise the following meeting notes and list the action items for each team "
    "our customer asked whether the migration can be finished before the end of the month "
    "we need a short answer explaining how the caching layer handles invalidation and retries "
    "draft an email to the vendor about the delayed shipment and propose a new delivery date "
    "refactor this function so that it reads the configuration once and validates every field "
    "explain the difference between optimistic and pessimistic locking with a small example"
).split()


def luhn_complete(prefix, length):
    digits = [int(c) for c in prefix]
    while len(digits) < length - 1:
        digits.append(random.randrange(10))
    total = 0
    for i, d in enumerate(reversed(digits)):
        if i % 2 == 0:
            d *= 2
            if d > 9:
                d -= 9
        total += d
    digits.append((10 - total % 10) % 10)
    return "".join(map(str, digits))


def planted():
    kind = random.randrange(7)
    if kind == 0:
        return "contact jane.doe%d@example.com for details" % random.randrange(1000)
    if kind == 1:
        return "call me at (555) %03d-%04d tomorrow" % (random.randrange(200, 999), random.randrange(10000))
    if kind == 2:
        return "my card number is %s" % luhn_complete("4", 16)
    if kind == 3:
        return "ssn %03d-%02d-%04d on file" % (random.randrange(100, 665), random.randrange(1, 99), random.randrange(1, 9999))
    if kind == 4:
        return "use key AKIA%s for the bucket" % "".join(random.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567") for _ in range(16))
    if kind == 5:
        return "token sk-%s works" % "".join(random.choice("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") for _ in range(40))
    return "the admin password is Tr0ub4dor%d" % random.randrange(100)


def sentence(with_secrets):
    words = [random.choice(WORDS) for _ in range(random.randrange(8, 20))]
    text = " ".join(words).capitalize() + "."
    if with_secrets and random.random() < 0.15:
        p = planted()
        text += " " + p[0].upper() + p[1:] + "."
    return text


def body(target, with_secrets):
    messages = [{"role": "system", "content": "You are a helpful assistant."}]
    size = 200
    while size < target:
        content = []
        length = 0
        turn_target = min(4096, max(256, target // 8))
        while length < turn_target:
            s = sentence(with_secrets)
            content.append(s)
            length += len(s) + 1
        role = "user" if len(messages) % 2 else "assistant"
        messages.append({"role": role, "content": " ".join(content)})
        size += length + 32
    return json.dumps({"model": "gpt-4o", "messages": messages, "temperature": 0.2, "stream": False},
                      separators=(",", ":"))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, target in SIZES.items():
        for with_secrets in (False, True):
            random.seed("%s-%s" % (name, with_secrets))
            path = os.path.join(out, "chat_%s_%s.json" % (name, "planted" if with_secrets else "clean"))
            with open(path, "w", encoding="utf-8") as f:
                f.write(body(target, with_secrets))


if __name__ == "__main__":
    main()
