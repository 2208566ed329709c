"""A second, unprivileged user beside root in one boot (second_user=True)."""

from conftest import run_cases


def sections(text):
    out, name = {}, None
    for line in text.splitlines():
        if line.startswith("@@"):
            name = line[2:]
            out[name] = []
        elif name is not None:
            out[name].append(line)
    return out


def test_the_second_user_is_a_real_other_user(make_recorder, second_user):
    as_user = second_user.run
    script = "\n".join([
        "echo @@ids; id -u; " + as_user("id -u; id -g; id -G"),
        "echo @@tmp; stat -c '%a %U' /tmp",
        # root's file in the sticky /tmp: the user can neither change, remove nor move it
        "echo root > /tmp/rootfile; chmod 644 /tmp/rootfile",
        "echo @@sticky; " + as_user("echo x > /tmp/rootfile; rm -f /tmp/rootfile; "
                                    "mv /tmp/rootfile /tmp/moved") + " 2>&1 | wc -l; cat /tmp/rootfile",
        "echo @@own; " + as_user("echo mine > /tmp/userfile") + "; stat -c %u /tmp/userfile",
        "echo @@root-files; " + as_user("echo x >> /var/log/update.log") + " 2>&1 | wc -l",
        # at the same time: the user's job runs while root's command does
        "echo @@together; " + as_user("while [ ! -e /tmp/go ]; do usleep 10000; done; "
                                      "echo seen > /tmp/answer") + " &",
        "touch /tmp/go; wait; cat /tmp/answer; stat -c %u /tmp/answer",
    ]) + "\n"
    boot = second_user.shell(make_recorder(), script, timeout=30)
    out = sections(boot.stdout)
    assert out["ids"] == ["0", str(second_user.uid), str(second_user.gid), str(second_user.gid)]
    assert out["tmp"] == ["1777 root"]
    assert out["sticky"] == ["3", "root"]  # three refusals, the file unchanged
    assert out["own"] == [str(second_user.uid)]
    assert out["root-files"] == ["1"]
    assert out["together"] == ["seen", str(second_user.uid)]
    assert boot.status == 0, boot.stderr


def test_an_ordinary_boot_keeps_one_user_and_its_tmp(make_recorder, second_user):
    out, boot = run_cases(make_recorder(), [("id", "id -u"), ("tmp", "stat -c %a /tmp")])
    assert out == {"id": "0", "tmp": "755"}
