#!/usr/bin/python3
"""Drive a command's terminal dialogue the way an operator would: run it on a
new pseudo-terminal, wait for each prompt, type the answer and Enter.

    pty_dialogue.py TRANSCRIPT ANSWERS -- COMMAND [ARG...]

ANSWERS holds one step per line, "PROMPT<TAB>ANSWER"; an empty answer is a
bare Enter. Everything the terminal showed is written to TRANSCRIPT. The exit
status is the command's, or 124 when a prompt never came (the transcript
then ends with what was shown so far).
"""
import os
import pty
import select
import sys
import time

# A guard against a dialogue that hangs, not a measure of speed.
PROMPT_LIMIT_S = 300
END_LIMIT_S = 900


class Terminal:
    def __init__(self, argv):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execvp(argv[0], argv)
        self.shown = b""

    def _read(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return True
        try:
            data = os.read(self.fd, 4096)
        except OSError:  # EIO: the other side closed
            return False
        if not data:
            return False
        self.shown += data
        return True

    def expect(self, text, start):
        deadline = time.monotonic() + PROMPT_LIMIT_S
        needle = text.encode()
        while time.monotonic() < deadline:
            at = self.shown.find(needle, start)
            if at >= 0:
                return at + len(needle)
            if not self._read(0.5):
                at = self.shown.find(needle, start)
                return at + len(needle) if at >= 0 else -1
        return -1

    def type(self, answer):
        os.write(self.fd, answer.encode() + b"\r")

    def finish(self):
        deadline = time.monotonic() + END_LIMIT_S
        while time.monotonic() < deadline and self._read(0.5):
            pass
        _, status = os.waitpid(self.pid, 0)
        return os.waitstatus_to_exitcode(status)


def main():
    if len(sys.argv) < 5 or sys.argv[3] != "--":
        sys.exit(__doc__)
    transcript, answers, argv = sys.argv[1], sys.argv[2], sys.argv[4:]
    steps = []
    with open(answers, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line:
                prompt, _, answer = line.partition("\t")
                steps.append((prompt, answer))

    term = Terminal(argv)
    position = 0
    status = None
    for prompt, answer in steps:
        found = term.expect(prompt, position)
        if found < 0:
            sys.stderr.write("prompt never shown: %r\n" % prompt)
            os.kill(term.pid, 15)
            term.finish()
            status = 124
            break
        position = found
        term.type(answer)
    if status is None:
        status = term.finish()
    with open(transcript, "wb") as f:
        f.write(term.shown)
    sys.exit(status)


if __name__ == "__main__":
    main()
