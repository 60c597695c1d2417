# Sourced by the demo and the package's test: a temporary system account that logs in
# with a password, its home under /home holding a Maildir of three sample messages.
# Needs root. The account's comment marks it, so that a leftover can be told apart.
ACCOUNT_MARK="zoderaza temporary account"

# account_create NAME PASSWORD: the account, its home and Maildir; the Maildir's path
# in $account_maildir.
account_create() {
    useradd --create-home --shell /bin/sh --comment "$ACCOUNT_MARK" "$1"
    printf '%s:%s\n' "$1" "$2" | chpasswd
    account_maildir="$(getent passwd "$1" | cut -d: -f6)/Maildir"
    maildir_create "$account_maildir" "$1"
}

# maildir_create DIRECTORY OWNER: a Maildir of three messages, the third with a line that
# begins with a dot, the oldest first; OWNER's alone.
maildir_create() {
    mkdir -p "$1/new" "$1/cur" "$1/tmp"
    now=$(date +%s)
    i=1
    for subject in "Welcome" "Meeting notes" "A line that starts with a dot"; do
        file="$1/new/$((now - 100 + i)).M${i}P$$.localhost"
        printf 'From: demo@localhost\nTo: %s@localhost\nSubject: %s\n\nMessage %d of the demo mailbox.\n.This line begins with a dot.\n' \
            "$2" "$subject" "$i" >"$file"
        touch -d "@$((now - 100 + i))" "$file"
        i=$((i + 1))
    done
    chown -R "$2:$(id -gn "$2")" "$1"
    chmod -R go= "$1"
}

# account_remove NAME: the account and its home, if it is one of these accounts.
account_remove() {
    if [ "$(getent passwd "$1" | cut -d: -f5)" = "$ACCOUNT_MARK" ]; then
        userdel --force --remove "$1" 2>/dev/null || true
    fi
}

# account_taken NAME: whether NAME is an account that is not one of these.
account_taken() {
    getent passwd "$1" >/dev/null && [ "$(getent passwd "$1" | cut -d: -f5)" != "$ACCOUNT_MARK" ]
}
