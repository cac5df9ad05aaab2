-- v12 -> v13: Replace contacts and profile keys with a recipients table
ALTER TABLE talvex_contacts RENAME TO talvex_recipients;
ALTER TABLE talvex_recipients ADD COLUMN pni_uuid TEXT;
ALTER TABLE talvex_recipients DROP CONSTRAINT talvex_contacts_pkey;
ALTER TABLE talvex_recipients ALTER COLUMN aci_uuid DROP NOT NULL;
ALTER TABLE talvex_recipients ADD CONSTRAINT talvex_contacts_aci_unique UNIQUE (account_id, aci_uuid);
ALTER TABLE talvex_recipients ADD CONSTRAINT talvex_contacts_pni_unique UNIQUE (account_id, pni_uuid);
INSERT INTO talvex_recipients (account_id, aci_uuid, profile_key)
SELECT account_id, their_aci_uuid, key
FROM talvex_profile_keys
ON CONFLICT (account_id, aci_uuid) DO UPDATE SET profile_key = excluded.profile_key;
DROP TABLE talvex_profile_keys;
