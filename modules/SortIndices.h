#pragma once

// The indices 0 .. count - 1 in ascending order of their keys: a stable insertion sort (an index
// moves left only past a strictly greater key), so equal keys keep index order. It allocates
// nothing, for the audio thread's chain order as much as for a search's vertices.
template <typename Key> void sortIndicesByKey(const Key* keys, int* order, int count)
{
    for (int i = 0; i < count; ++i)
        order[i] = i;
    for (int j = 1; j < count; ++j)
    {
        const int m = order[j];
        int k = j;
        while (k > 0 && keys[order[k - 1]] > keys[m])
        {
            order[k] = order[k - 1];
            --k;
        }
        order[k] = m;
    }
}
