-- v10 -> v11: Rename our_aci_uuid to account_id
ALTER TABLE talvex_identity_keys RENAME COLUMN our_aci_uuid TO account_id;
ALTER TABLE talvex_profile_keys RENAME COLUMN our_aci_uuid TO account_id;
ALTER TABLE talvex_sender_keys RENAME COLUMN our_aci_uuid TO account_id;
ALTER TABLE talvex_groups RENAME COLUMN our_aci_uuid TO account_id;
ALTER TABLE talvex_contacts RENAME COLUMN our_aci_uuid TO account_id;
